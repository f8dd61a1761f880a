// The request manager with many mailboxes on one server host: at most MaxPerHost sessions at once
// to each server, counted at the servers, whatever MaxThreads allows; no job waits for ever on
// another (a mailbox and its destination on one host); a job that waits for a slot says so.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "service/scheduler/u_ReqManager.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

// How long a session is held open, at most, for others to join it: enough for every session
// that may open at once to be open together, so that a peak beyond the limit shows.
constexpr auto kHold = 300ms;

// A POP3 or SMTP server on a loopback port that serves any number of sessions at once, each on a
// thread of its own, and counts how many were open at the peak (from the greeting to the QUIT,
// which it takes before it answers, so that a client that got the answer has left the count).
// POP3: every login "user<n>" holds one message, "body user<n>"; SMTP takes every message. A
// session is held, at its LIST or at the end of its data, until more than `hold_above` sessions
// are open or kHold has passed.
class CountingServer {
 public:
  enum class Kind { Pop3, Smtp };
  CountingServer(Kind kind, int hold_above) : kind_(kind), hold_above_(hold_above) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingServer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& session : sessions_) session.join();
    ::close(listener_);
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  uint16_t port() const { return port_; }
  int peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
  }
  // The messages taken (SMTP) or deleted (POP3), each by its body line, with how often.
  std::map<std::string, int> bodies() const {
    const std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) < 0) return;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!(ready.revents & POLLIN)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Open(int change) {
    const std::lock_guard lock(mutex_);
    open_ += change;
    peak_ = std::max(peak_, open_);
    changed_.notify_all();
  }
  void Hold() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHold, [this] { return open_ > hold_above_ || stopping_; });
  }
  void Count(const std::string& body) {
    const std::lock_guard lock(mutex_);
    ++bodies_[body];
  }

  // One line without its line end; false once the client is gone (or after a long silence).
  static bool ReadLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      const std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return false;
      char bytes[4096];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got <= 0) return false;
      buffer.append(bytes, static_cast<std::size_t>(got));
    }
  }
  static void Say(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    Open(1);
    bool open = true;
    std::string buffer, line, user;
    Say(fd, kind_ == Kind::Pop3 ? "+OK ready\r\n" : "220 ready\r\n");
    while (ReadLine(fd, buffer, line)) {
      if (line == "QUIT") {
        Open(-1);
        open = false;
        Say(fd, kind_ == Kind::Pop3 ? "+OK bye\r\n" : "221 bye\r\n");
        break;
      }
      if (kind_ == Kind::Pop3) {
        if (line.rfind("USER ", 0) == 0) user = line.substr(5);
        if (line == "LIST") {
          Hold();
          Say(fd, "+OK\r\n1 40\r\n.\r\n");
        } else if (line == "UIDL" || line == "CAPA") {
          Say(fd, "-ERR not here\r\n");
        } else if (line == "TOP 1 1") {
          Say(fd, "+OK\r\nFrom: a@x\r\n.\r\n");
        } else if (line == "RETR 1") {
          Say(fd, "+OK\r\nSubject: s\r\n\r\nbody " + user + "\r\n.\r\n");
        } else if (line == "DELE 1") {
          Count("body " + user);
          Say(fd, "+OK\r\n");
        } else {
          Say(fd, "+OK\r\n");
        }
        continue;
      }
      if (line == "DATA") {
        Say(fd, "354 go\r\n");
        std::string body;
        while (ReadLine(fd, buffer, line) && line != ".")
          if (line.rfind("body ", 0) == 0) body = line;
        Hold();
        Count(body);
        Say(fd, "250 queued\r\n");
      } else {
        Say(fd, "250 ok\r\n");
      }
    }
    if (open) Open(-1);
  }

  const Kind kind_;
  const int hold_above_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int open_ = 0;
  int peak_ = 0;
  std::map<std::string, int> bodies_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

// `count` mailboxes "user1"... on one POP3 server, forwarding to one SMTP server on the same
// host.
std::vector<std::unique_ptr<testing::TestAccounts>> Mailboxes(int count, uint16_t pop3,
                                                              uint16_t smtp) {
  std::vector<std::unique_ptr<testing::TestAccounts>> mailboxes;
  for (int n = 1; n <= count; ++n) {
    auto accounts = std::make_unique<testing::TestAccounts>("{host-" + std::to_string(n) + "}",
                                                            "127.0.0.1", pop3, "127.0.0.1", smtp);
    accounts->mailbox.Login = "user" + std::to_string(n);
    mailboxes.push_back(std::move(accounts));
  }
  return mailboxes;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

class MaxPerHostTest : public testing::TempRootTest {};

// Many mailboxes on one host, MaxThreads allowing them all at once: neither server ever has more
// than MaxPerHost sessions open, every message goes once and is deleted once, and the run ends
// (with MaxPerHost 1, a job holding the mailbox server's only slot still gets the destination's).
// Mailboxes on servers of their own, forwarding to one destination, are held to it at the
// destination.
TEST_F(MaxPerHostTest, NoServerHasMoreSessionsAtOnceAndEveryMessageGoesOnce) {
  struct Case {
    int per_host;
    int mailboxes;
    bool one_mailbox_server;
  };
  for (const Case& c : {Case{2, 8, true}, Case{1, 4, true}, Case{2, 6, false}}) {
    SCOPED_TRACE("MaxPerHost " + std::to_string(c.per_host) + ", " + std::to_string(c.mailboxes) +
                 " mailboxes on " + (c.one_mailbox_server ? "one server" : "servers of their own"));
    std::vector<std::unique_ptr<CountingServer>> pop3;
    for (int n = 0; n < (c.one_mailbox_server ? 1 : c.mailboxes); ++n)
      pop3.push_back(std::make_unique<CountingServer>(CountingServer::Kind::Pop3, c.per_host));
    CountingServer smtp(CountingServer::Kind::Smtp, c.per_host);
    auto mailboxes = Mailboxes(c.mailboxes, pop3[0]->port(), smtp.port());
    for (std::size_t n = 0; n < mailboxes.size(); ++n)
      mailboxes[n]->mailbox.Port = pop3[n % pop3.size()]->port();
    TRequestManager manager;
    manager.MaxThreads = c.mailboxes;
    manager.MaxPerHost = c.per_host;
    manager.Settings = testing::Settings(10);
    manager.Events = &testing::kServiceEvents;
    for (const auto& accounts : mailboxes) manager.StartRequest(accounts->mailbox);
    ASSERT_TRUE(WaitUntil([&] { return !manager.AnyRunning(); })) << "the jobs did not all end";
    std::map<std::string, int> deleted;
    for (const auto& server : pop3) {
      EXPECT_LE(server->peak(), c.per_host);
      for (const auto& [body, count] : server->bodies()) deleted[body] += count;
    }
    EXPECT_LE(smtp.peak(), c.per_host);
    std::map<std::string, int> every_one_once;
    for (int n = 1; n <= c.mailboxes; ++n) every_one_once["body user" + std::to_string(n)] = 1;
    EXPECT_EQ(smtp.bodies(), every_one_once) << "delivered";
    EXPECT_EQ(deleted, every_one_once) << "deleted";
    for (const auto& accounts : mailboxes)
      EXPECT_TRUE(testing::Failures(accounts->mailbox.Key).empty()) << accounts->mailbox.Key;
  }
}

// A job whose server has no free slot waits, and its activity state says so; once the slot is
// given back it goes on: for its mailbox's server before the login, for its destination's with
// its mailbox logged in.
TEST_F(MaxPerHostTest, AJobThatWaitsForASlotSaysSo) {
  for (const TSlotKind kind : {TSlotKind::Pop3, TSlotKind::Smtp}) {
    SCOPED_TRACE(kind == TSlotKind::Pop3 ? "the mailbox's server" : "the destination's server");
    CountingServer pop3(CountingServer::Kind::Pop3, 1);
    CountingServer smtp(CountingServer::Kind::Smtp, 1);
    const auto mailboxes = Mailboxes(1, pop3.port(), smtp.port());
    const std::string& key = mailboxes[0]->mailbox.Key;
    TRequestManager manager;
    manager.MaxThreads = 2;
    manager.MaxPerHost = 1;
    manager.Settings = testing::Settings(10);
    manager.Events = &testing::kServiceEvents;
    const uint16_t port = kind == TSlotKind::Pop3 ? pop3.port() : smtp.port();
    THostSlots::TSlot taken = manager.Limits().Slots.Acquire(kind, "127.0.0.1", port, nullptr, {});
    manager.StartRequest(mailboxes[0]->mailbox);
    const std::string waiting = "waiting for a free connection to 127.0.0.1 port " +
                                std::to_string(port) + " (at most 1 at once)";
    EXPECT_TRUE(WaitUntil([&] { return TActivity(key).ReadState().Description == waiting; }))
        << TActivity(key).ReadState().Description;
    EXPECT_TRUE(manager.AnyRunning());
    EXPECT_TRUE(smtp.bodies().empty());
    taken.Release();
    ASSERT_TRUE(WaitUntil([&] { return !manager.AnyRunning(); }));
    EXPECT_EQ(smtp.bodies(), (std::map<std::string, int>{{"body user1", 1}}));
    EXPECT_EQ(pop3.bodies(), (std::map<std::string, int>{{"body user1", 1}}));
    EXPECT_TRUE(testing::Failures(key).empty());
  }
}

// A stop request ends a wait for a slot: the job ends, nothing is sent or deleted, no failure.
TEST_F(MaxPerHostTest, AStopEndsTheWaitForASlot) {
  for (const TSlotKind kind : {TSlotKind::Pop3, TSlotKind::Smtp}) {
    SCOPED_TRACE(kind == TSlotKind::Pop3 ? "the mailbox's server" : "the destination's server");
    CountingServer pop3(CountingServer::Kind::Pop3, 1);
    CountingServer smtp(CountingServer::Kind::Smtp, 1);
    const auto mailboxes = Mailboxes(1, pop3.port(), smtp.port());
    const std::string& key = mailboxes[0]->mailbox.Key;
    TRequestManager manager;
    manager.MaxThreads = 1;
    manager.MaxPerHost = 1;
    manager.Settings = testing::Settings(10);
    manager.Events = &testing::kServiceEvents;
    const uint16_t port = kind == TSlotKind::Pop3 ? pop3.port() : smtp.port();
    const THostSlots::TSlot taken =
        manager.Limits().Slots.Acquire(kind, "127.0.0.1", port, nullptr, {});
    manager.StartRequest(mailboxes[0]->mailbox);
    EXPECT_TRUE(WaitUntil([&] {
      return TActivity(key).ReadState().Description.rfind("waiting for a free connection", 0) == 0;
    }));
    manager.TerminateAll();
    ASSERT_TRUE(WaitUntil([&] { return !manager.AnyRunning(); }));
    EXPECT_TRUE(smtp.bodies().empty());
    EXPECT_TRUE(pop3.bodies().empty()) << "nothing deleted";
    EXPECT_TRUE(testing::Failures(key).empty());
  }
}

}  // namespace
}  // namespace kestrin
