// The service's metrics: the page as Prometheus reads it (values from the activity records, label
// values escaped), and the real service with a MetricsPort moving mail from Dovecot to an SMTP
// server, scraped over loopback, the page checked by Prometheus' own promtool, while scrapers
// that stall hold nothing up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "platform/date_time.h"
#include "platform/scm/scm.h"
#include "service/net/net_errors.h"
#include "service/scheduler/u_Metrics.h"
#include "tests/service/scheduler/service_test_support.h"
#include "tests/support/real_servers.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::SmtpServer;

// How long a scrape may take on a loaded machine before the test gives up on it.
constexpr int kScrapeDeadlineSeconds = 30;

class Socket {
 public:
  explicit Socket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    timeval limit{kScrapeDeadlineSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void Send(const std::string& bytes) const {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the peer closes (or the deadline passes).
  std::string ReadAll() const {
    std::string bytes;
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  int fd_;
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply Request(uint16_t port, const std::string& request) {
  const Socket socket(port);
  socket.Send(request);
  const std::string reply = socket.ReadAll();
  Reply parsed;
  std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &parsed.status);
  const std::size_t body = reply.find("\r\n\r\n");
  if (body != std::string::npos) parsed.body = reply.substr(body + 4);
  return parsed;
}

Reply Scrape(uint16_t port) { return Request(port, "GET /metrics HTTP/1.0\r\n\r\n"); }

// promtool's verdict on a page: its exit code and what it said.
std::pair<int, std::string> PromtoolCheck(const std::string& folder, const std::string& page) {
  const std::string file = folder + "/page.txt";
  std::ofstream(file) << page;
  FILE* run = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  if (!run) return {-1, "cannot run promtool"};
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, run)) said += buffer;
  const int status = pclose(run);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

bool HavePromtool() { return std::system("command -v promtool > /dev/null 2>&1") == 0; }

// The value of the one sample whose name and labels are exactly these; NaN when absent.
double SampleValue(const std::string& page, const std::string& series) {
  for (std::size_t at = 0; (at = page.find(series + " ", at)) != std::string::npos; ++at)
    if (at == 0 || page[at - 1] == '\n')
      return std::strtod(page.c_str() + at + series.size() + 1, nullptr);
  return std::nan("");
}

TEST(MetricsLabel, EscapesWhatTheFormatAsksAndReplacesBytesThatAreNoUtf8) {
  const struct {
    const char* label;
    std::string text;
    std::string value;
  } cases[] = {
      {"plain", "Inbox at home", "Inbox at home"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\mail", "C:\\\\mail"},
      {"line feed", "two\nlines", "two\\nlines"},
      {"UTF-8 kept", "Bo\xC3\xAEte \xE2\x82\xAC", "Bo\xC3\xAEte \xE2\x82\xAC"},
      {"a Latin-1 byte", "Bo\xEEte", "Bo\xEF\xBF\xBDte"},
      {"a sequence cut short", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelValue(c.text), c.value) << c.label;
}

class MetricsPage : public testing::TempRootTest {};

// The page's values are the activity records' own, and promtool takes the page as it is.
TEST_F(MetricsPage, ValuesComeFromTheActivityRecords) {
  {
    TActivity activity("{A}");
    activity.RecordSuccess(100);
    activity.RecordSuccess(250);
    activity.RecordFailure(EProtocolError("SMTP", "451 try later (ticket 1)", 451));
    activity.RecordFailure(EProtocolError("SMTP", "451 try later (ticket 2)", 451));
    activity.RecordFailure(ESocketError(111, "127.0.0.1:1"));
  }
  TPassDurations durations;
  for (const double seconds : {0.05, 0.3, 4.0, 1000.0}) durations.Observe(seconds);
  const std::vector<TMetricsMailbox> mailboxes = {{"{A}", "Home \"main\"\nbox"},
                                                  {"{B}", "Never worked"}};
  const std::string page = MetricsText(mailboxes, durations.Read());

  const std::string a = "mailbox=\"Home \\\"main\\\"\\nbox\",key=\"{A}\"";
  const std::string b = "mailbox=\"Never worked\",key=\"{B}\"";
  TActivity activity("{A}");
  const TActivityCounters counters = activity.ReadCounters();
  const std::map<std::string, double> expected = {
      {"kestrin_up", 1},
      {"kestrin_messages_forwarded_total{" + a + "}", 2},
      {"kestrin_bytes_forwarded_total{" + a + "}", 350},
      {"kestrin_failures_total{" + a + ",class=\"EProtocolError\"}", 2},
      {"kestrin_failures_total{" + a + ",class=\"ESocketError\"}", 1},
      {"kestrin_last_success_timestamp_seconds{" + a + "}",
       platform::DateTimeToUnixSeconds(counters.SuccessLast)},
      {"kestrin_last_failure_timestamp_seconds{" + a + "}",
       platform::DateTimeToUnixSeconds(counters.FailureLast)},
      {"kestrin_messages_forwarded_total{" + b + "}", 0},
      {"kestrin_last_success_timestamp_seconds{" + b + "}", 0},
      {"kestrin_pass_duration_seconds_bucket{le=\"0.1\"}", 1},
      {"kestrin_pass_duration_seconds_bucket{le=\"0.5\"}", 2},
      {"kestrin_pass_duration_seconds_bucket{le=\"5\"}", 3},
      {"kestrin_pass_duration_seconds_bucket{le=\"600\"}", 3},
      {"kestrin_pass_duration_seconds_bucket{le=\"+Inf\"}", 4},
      {"kestrin_pass_duration_seconds_count", 4},
      {"kestrin_pass_duration_seconds_sum", 1004.35},
  };
  for (const auto& [series, value] : expected)
    EXPECT_DOUBLE_EQ(SampleValue(page, series), value) << series << "\n" << page;
  // The timestamps are the records' moments: within a minute of now.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(SampleValue(page, "kestrin_last_success_timestamp_seconds{" + a + "}"), now, 60);
  // A record no job wrote is not made by reading it.
  TSafeRegistry registry;
  EXPECT_FALSE(registry.OpenKeyReadOnly(std::string(kActivityKey) + "\\{B}"));

  if (!HavePromtool()) {
    if (testing::InCi()) FAIL() << "promtool is missing (scripts/bootstrap installs prometheus)";
    GTEST_SKIP() << "promtool is missing: apt-get install prometheus";
  }
  const auto [status, said] = PromtoolCheck(root(), page);
  EXPECT_EQ(status, 0) << said << "\n" << page;
  EXPECT_EQ(said, "") << "promtool's lint: " << said;
}

// The messages each mailbox holds because they can never go, as its Held record counts them.
TEST_F(MetricsPage, HeldMessagesAreAGaugePerMailbox) {
  TActivity("{A}").RecordHeld("uid-1", "554 5.7.1 refused");
  TActivity("{A}").RecordHeld("uid-2", "552 too large");
  const std::string page =
      MetricsText({{"{A}", "Home"}, {"{B}", "Clear"}}, TPassDurations().Read());
  EXPECT_DOUBLE_EQ(SampleValue(page, "kestrin_messages_held{mailbox=\"Home\",key=\"{A}\"}"), 2)
      << page;
  EXPECT_DOUBLE_EQ(SampleValue(page, "kestrin_messages_held{mailbox=\"Clear\",key=\"{B}\"}"), 0)
      << page;
  if (!HavePromtool()) GTEST_SKIP() << "promtool is missing: apt-get install prometheus";
  const auto [status, said] = PromtoolCheck(root(), page);
  EXPECT_EQ(status, 0) << said << "\n" << page;
  EXPECT_EQ(said, "") << "promtool's lint: " << said;
}

class MetricsService : public testing::ServiceProgramTest {};

// The installed service with a MetricsPort: a pass moves the mailbox's messages, the scrape
// shows them as the activity records count them, and the mailbox that cannot be reached counts
// its failures; promtool takes the page. Scrapers that stall (one that sends nothing, one that
// sends its request a byte at a time and never ends it) do not keep another scrape waiting.
TEST_F(MetricsService, AScrapeOfTheRunningServiceShowsItsActivity) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  if (!HavePromtool()) {
    if (testing::InCi()) FAIL() << "promtool is missing (scripts/bootstrap installs prometheus)";
    GTEST_SKIP() << "promtool is missing: apt-get install prometheus";
  }
  DovecotServer pop3;
  for (int n = 0; n < 3; ++n)
    pop3.AddMessage("From: a@example.org\nSubject: #" + std::to_string(n) + "\n\nbody " +
                    std::string(100 * (n + 1), 'x') + "\n");
  pop3.Start();
  SmtpServer smtp;
  smtp.Start();
  const uint16_t port = testing::FreeLoopbackPort();
  {
    TSetup setup;
    setup.Interval = 1;
    setup.MaxThreads = 4;
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("Dest"));
    destination->Name = "destination";
    destination->Server = "127.0.0.1";
    destination->Port = smtp.port();
    destination->EMail = "dest@example.net";
    TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create("{Good}"));
    mailbox->Name = "Dovecot \"inbox\"";
    mailbox->Server = "127.0.0.1";
    mailbox->Port = pop3.port();
    mailbox->Login = pop3.user();
    mailbox->Password = pop3.password();
    mailbox->ForwardTo = "Dest";
    TPOP3Account* unreachable = setup.POP3Accounts.Add(TPOP3Account::Create("{Gone}"));
    unreachable->Name = "Nobody listens";
    unreachable->Server = "127.0.0.1";
    unreachable->Port = testing::FreeLoopbackPort();
    unreachable->Login = "user";
    unreachable->Password = "password";
    unreachable->ForwardTo = "Dest";
    setup.Save();
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kSetupKey, true));
    registry.WriteInteger(kValMetricsPort, port);
  }
  StartRunning();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string good = "mailbox=\"Dovecot \\\"inbox\\\"\",key=\"{Good}\"";
  const std::string gone = "mailbox=\"Nobody listens\",key=\"{Gone}\"";
  // Both passes ended: the mail has moved and the other mailbox's failure is counted.
  Reply reply;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = Scrape(port);
    if (SampleValue(reply.body, "kestrin_messages_forwarded_total{" + good + "}") == 3 &&
        SampleValue(reply.body, "kestrin_pass_duration_seconds_count") >= 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(smtp.Messages().size(), 3u);
  const auto [status, said] = PromtoolCheck(root(), reply.body);
  EXPECT_EQ(status, 0) << said << "\n" << reply.body;
  EXPECT_EQ(said, "") << "promtool's lint: " << said;

  TActivity good_record("{Good}"), gone_record("{Gone}");
  const TActivityCounters forwarded = good_record.ReadCounters();
  const TActivityTotals failed = gone_record.ReadTotals();
  ASSERT_EQ(failed.FailuresByClass.size(), 1u) << reply.body;
  const auto& [failure_class, failures] = *failed.FailuresByClass.begin();
  const std::map<std::string, double> expected = {
      {"kestrin_up", 1},
      {"kestrin_messages_forwarded_total{" + good + "}", forwarded.SuccessCount},
      {"kestrin_bytes_forwarded_total{" + good + "}", forwarded.SuccessSize},
      {"kestrin_last_success_timestamp_seconds{" + good + "}",
       platform::DateTimeToUnixSeconds(forwarded.SuccessLast)},
      {"kestrin_last_failure_timestamp_seconds{" + good + "}", 0},
      {"kestrin_messages_forwarded_total{" + gone + "}", 0},
      {"kestrin_failures_total{" + gone + ",class=\"" + failure_class + "\"}",
       static_cast<double>(failures)},
      {"kestrin_last_failure_timestamp_seconds{" + gone + "}",
       platform::DateTimeToUnixSeconds(failed.FailureLast)},
  };
  // Another pass may have counted since the scrape above: compare a scrape with the records
  // read right after it, a few times until they agree.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string page = Scrape(port).body;
    bool agree = true;
    for (const auto& [series, value] : expected)
      agree = agree && SampleValue(page, series) == value;
    if (agree || attempt == 19) {
      for (const auto& [series, value] : expected)
        EXPECT_DOUBLE_EQ(SampleValue(page, series), value) << series << "\n" << page;
      break;
    }
  }
  EXPECT_EQ(forwarded.SuccessCount, 3);
  EXPECT_GT(failures, 0);

  // Stalling scrapers: one sends nothing; one sends a byte of its request now and then, so it
  // never goes idle long enough to be closed. A scrape in the meantime is answered.
  const Socket silent(port);
  const Socket trickling(port);
  trickling.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto scrape = std::async(std::launch::async, [port] { return Scrape(port); });
  for (int sent = 0; scrape.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++sent) {
    ASSERT_LT(sent, kScrapeDeadlineSeconds * 10) << "a stalled scraper held the scrape up";
    trickling.Send("X");
  }
  EXPECT_EQ(scrape.get().status, 200);
  // What is not a scrape: another path, another method.
  EXPECT_EQ(Request(port, "GET / HTTP/1.0\r\n\r\n").status, 404);
  EXPECT_EQ(Request(port, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n").status, 405);

  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  EXPECT_TRUE(WaitForState(platform::SERVICE_STOPPED));
  EXPECT_THROW(Socket{port}, std::runtime_error) << "the stopped service still serves metrics";
}

// A port that another program holds: the service runs on without metrics and says why.
TEST_F(MetricsService, APortInUseIsAWarningAndTheServiceRuns) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kSetupKey, true));
    registry.WriteInteger(kValMetricsPort, port);
  }
  StartRunning();
  EXPECT_TRUE(WaitForEvent("Metrics are not served: cannot serve metrics on 127.0.0.1 port " +
                           std::to_string(port) + ": Address already in use."));
  EXPECT_EQ(State(), platform::SERVICE_RUNNING);
  EXPECT_EQ(Svc({"/stop"}).exit_code, 0);
  ::close(holder);
}

}  // namespace
}  // namespace kestrin
