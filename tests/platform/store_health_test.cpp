// The service's word on its store: a probe of the file system never changes what the health file
// says, so the word changes only when the service's finding does.
#include "platform/store_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/service_store_word.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

std::string HealthFileText(const std::string& folder) {
  std::ifstream file(folder + "/store");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class StoreHealthTest : public testing::TempRootTest {};

TEST_F(StoreHealthTest, AProbeLeavesTheWordAsTheFileHoldsIt) {
  const std::string folder = root() + "/run-health";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t service = fork();
  if (service == 0) {
    // As the service: the file opened and "writable" written, then a probe once told to.
    char go = 0;
    if (!platform::OpenStoreHealth(folder) || write(to_parent[1], "o", 1) != 1 ||
        read(to_child[0], &go, 1) != 1)
      _exit(2);
    _exit(platform::StoreWriteProblem(root()).empty() ? 0 : 3);
  }
  char opened = 0;
  ASSERT_EQ(read(to_parent[0], &opened, 1), 1);
  ASSERT_TRUE(testing::WriteServiceStoreWord(folder, "a word another writer left"));
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(HealthFileText(folder).rfind("unwritable\na word another writer left\n", 0), 0u)
      << HealthFileText(folder);
}

}  // namespace
}  // namespace kestrin
