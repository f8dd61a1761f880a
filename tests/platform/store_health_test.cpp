// The service's word on its store: a probe of the file system never changes what the health file
// says, so the word changes only when the service's finding does; a control socket that does not
// answer as the service does leaves the word to the health file.
#include "platform/store_health.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/scm/service_record.h"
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

// A stand-in for a service's dispatcher on its control socket that answers one query with
// `reply` (nothing at all when empty), then holds the connection until the asker leaves.
class TFakeDispatcher {
 public:
  TFakeDispatcher(const std::string& path, std::string reply) : FReply(std::move(reply)) {
    FListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(FListener, 1) != 0)
      throw std::runtime_error("cannot listen on " + path);
    FServer = std::thread([this] { Serve(); });
  }
  ~TFakeDispatcher() {
    FServer.join();
    close(FListener);
  }
  TFakeDispatcher(const TFakeDispatcher&) = delete;
  TFakeDispatcher& operator=(const TFakeDispatcher&) = delete;

 private:
  void Serve() {
    const int connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char request[8];
    if (recv(connection, request, sizeof request, MSG_WAITALL) == sizeof request && !FReply.empty())
      (void)!send(connection, FReply.data(), FReply.size(), MSG_NOSIGNAL);
    char rest;
    while (recv(connection, &rest, 1, 0) > 0) {
    }
    close(connection);
  }

  std::string FReply;
  int FListener = -1;
  std::thread FServer;
};

// The numbers of a reply as the channel lays them out, in this machine's byte order.
std::string Numbers(std::initializer_list<std::uint32_t> numbers) {
  return std::string(reinterpret_cast<const char*>(std::data(numbers)),
                     numbers.size() * sizeof(std::uint32_t));
}

constexpr std::uint32_t kWordReply = 0x4b535731;     // "KSW1"
constexpr std::uint32_t kControlReply = 0x4b535231;  // "KSR1"

struct TFalseAnswer {
  const char* name;
  std::string reply;
};

class StoreWordAnswerTest : public StoreHealthTest,
                            public ::testing::WithParamInterface<TFalseAnswer> {};

// Whatever listens on the control socket and does not answer a query as the dispatcher does
// (silence, the answer to a control, a word longer than any, a word cut short) is not taken for
// the service's word: the reader gives up on it, within its wait, and the health file speaks.
TEST_P(StoreWordAnswerTest, TheHealthFileSpeaksWhenTheSocketDoesNotAnswerAsTheService) {
  const std::string folder = root() + "/run-health";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string problem = "the problem the health file holds";
  ASSERT_TRUE(testing::WriteServiceStoreWord(folder, problem));
  TFakeDispatcher dispatcher(platform::ControlSocketPath(folder), GetParam().reply);
  EXPECT_EQ(platform::StoreHealth(root(), folder), problem);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StoreWordAnswerTest,
    ::testing::Values(TFalseAnswer{"Silent", ""},
                      // As a dispatcher answers an interrogation: no error, a service running.
                      TFalseAnswer{"AControlsAnswer",
                                   Numbers({kControlReply, 0, 0x10, 4, 1, 0, 0, 0, 0})},
                      TFalseAnswer{"LongerThanAnyWord", Numbers({kWordReply, 0, 0xFFFFFFFF})},
                      TFalseAnswer{"CutShort", Numbers({kWordReply, 0, 100}) + "cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin
