// Where Kestrin keeps its files: the default root folder of a user, and the private folder
// check that refuses a folder another user made or may change.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/registry/registry.h"
#include "tests/support/store_reader.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

// Sets the variable, or removes it when the value is absent.
void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TEST(KestrinRootTest, AUsersDefaultRootLiesInTheirOwnFoldersEvenWithoutHome) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root to run as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string home = nobody->pw_dir;
  const struct {
    const char* name;
    std::optional<std::string> root, xdg_state_home, home;
    std::string expected;
  } cases[] = {
      {"named root", "/srv/kestrin", "/state", "/home/joe", "/srv/kestrin"},
      {"state folder", std::nullopt, "/state", "/home/joe", "/state/kestrin"},
      {"home folder", std::nullopt, std::nullopt, "/home/joe", "/home/joe/.local/state/kestrin"},
      {"no HOME: the home folder of the user database", std::nullopt, std::nullopt, std::nullopt,
       home + "/.local/state/kestrin"},
      {"paths that are not absolute count as unset", std::nullopt, "state", "joe",
       home + "/.local/state/kestrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = testing::RunAsStoreReader([&] {
      SetOrUnset("KESTRIN_ROOT", c.root);
      SetOrUnset("XDG_STATE_HOME", c.xdg_state_home);
      SetOrUnset("HOME", c.home);
      const std::string root = KestrinRoot();
      return root == c.expected ? "" : "the root is " + root;
    });
    EXPECT_EQ(failure, "");
  }
  testing::TempRoot restores_the_environment_after;
  unsetenv("KESTRIN_ROOT");
  EXPECT_EQ(KestrinRoot(), "/var/lib/kestrin") << "root's";
}

class PrivateDirectoryTest : public testing::TempRootTest {
 protected:
  // The mode of the path, or 0 when there is nothing.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // What EnsurePrivateDirectory raised, or "" when it accepted the folder.
  static std::string Refusal(const std::string& path) {
    try {
      EnsurePrivateDirectory(path);
      return "";
    } catch (const std::system_error& error) {
      return error.what();
    }
  }
};

TEST_F(PrivateDirectoryTest, MakesAMissingFolderPrivateAndTakesOnlyItsOwnUsersFolders) {
  const std::string folder = root() + "/folder";
  const auto make = [&folder](mode_t mode) {
    return [&folder, mode] {
      std::filesystem::create_directory(folder);
      chmod(folder.c_str(), mode);
    };
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool needs_root;
    std::string refusal;  // a part of the error text; empty when the folder is taken
    mode_t mode_after;
  } cases[] = {
      {"missing", [] {}, false, "", 0700},
      {"private", make(0700), false, "", 0700},
      {"opened to readers on purpose", make(0755), false, "", 0755},
      {"writable by its group", make(0770), false,
       "may be changed by other users (mode 0770); make it private with chmod 0700", 0770},
      {"writable by everyone", make(0777), false, "may be changed by other users (mode 0777)",
       0777},
      {"made by another user",
       [&] {
         make(0700)();
         chown(folder.c_str(), getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1));
       },
       true, "belongs to another user", 0700},
      {"a file", [&] { std::ofstream(folder) << ""; }, false, "not a folder", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing::CanSwitchUser()) continue;
    std::filesystem::remove_all(folder);
    c.prepare();
    const std::string refusal = Refusal(folder);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(folder), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
    if (c.mode_after != 0) {
      EXPECT_EQ(Mode(folder), c.mode_after) << "the mode was changed";
    }
  }
}

// The store is where the passwords are: a root folder that others may change is refused before
// anything is written there, with the reason as the store's error.
TEST_F(PrivateDirectoryTest, TheStoreRefusesARootOthersMayChange) {
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  Registry registry;
  EXPECT_FALSE(registry.OpenKey("Software\\Orvanta\\Kestrin\\Setup", true));
  EXPECT_NE(registry.LastError().find("may be changed by other users"), std::string::npos)
      << registry.LastError();
  EXPECT_FALSE(std::filesystem::exists(root() + "/registry.db"));
  ASSERT_EQ(chmod(root().c_str(), 0700), 0);
}

}  // namespace
}  // namespace kestrin::platform
