// Kestrin against the servers' own limits: real Dovecot -> the service's transfer jobs -> real
// Postfix on loopback, beside two minimal clients timed on the same messages in the same run:
// one that only empties the mailboxes (RETR and DELE, the bytes read and dropped) and one that
// only submits the messages to Postfix over one SMTP connection. Every message Postfix delivers
// is compared byte for byte with the one put into Dovecot.
//
//   bench_compare [ROUNDS [ROWS [OTHER]]]  figures on standard output; ROUNDS (5 unless given)
//                                  rounds per row; ROWS (all 4 unless given) the first rows
//                                  only, the targets and the 500 MB run left out; OTHER another
//                                  build of this program, whose jobs run in each round right
//                                  after this build's: this build's rate over the other's, per
//                                  round and then the median, tells two builds apart by less
//                                  than the run-to-run spread
//   (bench_compare jobs SMTPPORT USER PASSWORD POP3PORT... is a Kestrin run's child process;
//   the Dovecot fixtures share one user and password)
//
// Rows: 1000 x 10 KB in one mailbox, the same over ten mailboxes, 20 x 5 MB in one mailbox and one
// message of 50 MB; after them one message of 500 MB, once, for the jobs' peak memory. A round
// runs Kestrin, then the POP3 client, then the SMTP client, and for one mailbox both clients at
// once (a message submitted once it was read, the POP3 one reading at most one message ahead),
// each on freshly filled mailboxes;
// the figures are medians over the rounds. Kestrin runs in a child process, one job per mailbox at
// once as the service's workers run them (MaxThreads and MaxPerHost = the number of mailboxes),
// timed from the start of the first job to the end of the last; its peak memory is the child's peak
// resident size above its size just before the jobs started; "/slower" is Kestrin's rate over the
// slower server's own, "/both" over the two clients at once, each taken in each round and then the
// median. The POP3 client runs one session per mailbox at once; the SMTP client one session for
// all. Each is timed from its first connection to its last reply, Postfix's delivery into its
// Maildir is awaited afterwards and not timed.
//
// fetchmail and mpop + msmtp are not run here: the figures recorded for them once, on another
// machine (2 cores, real Dovecot and Postfix on loopback), are printed beside the run's as the
// recorded figures they are; no ratio is taken against them, since a ratio is taken within one
// run or not at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Accounts.h"
#include "service/host/u_EventSink.h"
#include "service/scheduler/u_ReqManager.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::PostfixServer;
using testing::StoredMessage;

constexpr const char* kRecipient = "dest@example.org";
constexpr int kDefaultRounds = 5;
// The longest wait for one read or write of the minimal clients: a server that stalls ends the
// run with an error instead of hanging it.
constexpr int kSocketTimeoutSeconds = 120;
// The jobs' message size limit, above the default, for the 500 MB memory row.
constexpr std::int64_t kLargestMessage = std::int64_t{1} << 30;
constexpr double kMegabyte = 1024.0 * 1024.0;

// The service's event sink: the jobs write their entries where the service would.
const TEventLogSink kEvents("KestrinSvc");

// --- The messages ----------------------------------------------------------------------------

std::string Sender(int number) { return "sender" + std::to_string(number) + "@example.org"; }

// Message `number` of about `size` bytes: a few headers, then body lines of 76 characters, every
// twentieth beginning with a dot (so that the dot-stuffing of both protocols is exercised).
std::string MakeMessage(int number, std::size_t size) {
  std::string message = "From: Sender " + std::to_string(number) + " <" + Sender(number) +
                        ">\nTo: " + kRecipient + "\nSubject: message " + std::to_string(number) +
                        "\n\n";
  std::string line = std::string(75, static_cast<char>('a' + number % 26)) + "\n";
  for (int n = 0; message.size() + line.size() <= size; ++n) {
    line[0] = n % 20 == 0 ? '.' : line[1];
    message += line;
  }
  return message;
}

// The message as an SMTP client sends it after DATA: CR LF line ends, dot-stuffed, terminated.
std::string ForSmtp(const std::string& message) {
  std::string wire;
  wire.reserve(message.size() + message.size() / 30 + 8);
  bool line_start = true;
  for (const char c : message) {
    if (line_start && c == '.') wire += '.';
    if (c == '\n') wire += '\r';
    wire += c;
    line_start = c == '\n';
  }
  return wire + ".\r\n";
}

// The number in a message's "Subject: message N" line, or -1.
int MessageNumber(const std::string& bytes) {
  constexpr const char* kSubject = "\nSubject: message ";
  const std::size_t at = bytes.find(kSubject);
  if (at == std::string::npos) return -1;
  return std::atoi(bytes.c_str() + at + std::strlen(kSubject));
}

// --- A minimal line-based client -------------------------------------------------------------

// One TCP connection to a loopback port, with reads and writes bounded by kSocketTimeoutSeconds.
// Raises std::runtime_error on any failure.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("cannot create a socket");
    const timeval limit{kSocketTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("the server stopped taking bytes");
      at += static_cast<std::size_t>(sent);
    }
  }

  // The next line without its CR LF.
  std::string ReadLine() {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n", start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 2;
        return line;
      }
      Fill();
    }
  }

  // Reads and drops the rest of a multi-line POP3 reply whose first line was just read, up to
  // and with the dot line that ends it; the bytes dropped.
  std::size_t DropMultiline() {
    static constexpr char kEnd[] = "\r\n.\r\n";
    constexpr int kEndSize = 5;
    int matched = 2;  // the CR LF that ended the first line
    std::size_t dropped = 0;
    for (;;) {
      while (start_ < buffer_.size()) {
        if (matched == 0) {
          // Nothing of the end matched: skip to the next CR at once.
          const void* cr = std::memchr(buffer_.data() + start_, '\r', buffer_.size() - start_);
          const std::size_t next =
              cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - buffer_.data())
                 : buffer_.size();
          dropped += next - start_;
          start_ = next;
          if (!cr) break;
        }
        const char c = buffer_[start_++];
        ++dropped;
        if (c == kEnd[matched]) {
          if (++matched == kEndSize) return dropped;
        } else {
          matched = c == '\r' ? 1 : 0;
        }
      }
      Fill();
    }
  }

 private:
  void Fill() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[1 << 16];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("the server closed the connection or fell silent");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

void Expect(Connection& connection, const char* prefix, const std::string& after) {
  const std::string line = connection.ReadLine();
  if (line.rfind(prefix, 0) != 0)
    throw std::runtime_error("\"" + line + "\" after " + after + ", expected " + prefix);
}

// An SMTP reply, its continuation lines included; raises unless its code is `code`. The
// reply's lines.
std::vector<std::string> ExpectSmtp(Connection& connection, const char* code,
                                    const std::string& after) {
  std::vector<std::string> lines;
  for (;;) {
    lines.push_back(connection.ReadLine());
    const std::string& line = lines.back();
    if (line.rfind(code, 0) != 0)
      throw std::runtime_error("\"" + line + "\" after " + after + ", expected " + code);
    if (line.size() < 4 || line[3] != '-') return lines;
  }
}

// The two clients run at once as a forwarder's two sides would: the SMTP client submits a
// message only once the POP3 client has read it, and the POP3 client reads at most one message
// ahead of the one being submitted.
struct Pace {
  std::atomic<int> read{0};
  std::atomic<int> submitted{0};
  static void Count(std::atomic<int>& counter) {
    ++counter;
    counter.notify_one();
  }
  static void Await(const std::atomic<int>& counter, int count) {
    for (int now = counter; now < count; now = counter) counter.wait(now);
  }
};

// Empties one mailbox: RETR and DELE for each message, the bytes dropped; with a pace, RETR of
// message n only once n - 2 messages were submitted. The bytes read.
std::size_t DrainMailbox(const DovecotServer& server, Pace* pace = nullptr) {
  Connection pop3(server.port());
  Expect(pop3, "+OK", "the greeting");
  pop3.Send("USER " + server.user() + "\r\n");
  Expect(pop3, "+OK", "USER");
  pop3.Send("PASS " + server.password() + "\r\n");
  Expect(pop3, "+OK", "PASS");
  pop3.Send("STAT\r\n");
  const std::string stat = pop3.ReadLine();
  const int count = std::atoi(stat.c_str() + 4);
  std::size_t bytes = 0;
  for (int n = 1; n <= count; ++n) {
    if (pace) Pace::Await(pace->submitted, n - 2);
    pop3.Send("RETR " + std::to_string(n) + "\r\n");
    Expect(pop3, "+OK", "RETR");
    bytes += pop3.DropMultiline();
    if (pace) Pace::Count(pace->read);
    pop3.Send("DELE " + std::to_string(n) + "\r\n");
    Expect(pop3, "+OK", "DELE");
  }
  pop3.Send("QUIT\r\n");
  Expect(pop3, "+OK", "QUIT");
  return bytes;
}

struct Submission {
  int number;
  std::string wire;  // ForSmtp of the message
};

// Submits every message over one SMTP session: EHLO once, then MAIL, RCPT and DATA for each,
// sent at once (Postfix offers PIPELINING, which spares two waits a message); with a pace, each
// message only once the POP3 client has read it.
void Submit(std::uint16_t port, const std::vector<Submission>& messages, Pace* pace = nullptr) {
  Connection smtp(port);
  ExpectSmtp(smtp, "220", "the greeting");
  smtp.Send("EHLO bench.kestrin.test\r\n");
  const std::vector<std::string> extensions = ExpectSmtp(smtp, "250", "EHLO");
  if (std::none_of(extensions.begin(), extensions.end(),
                   [](const std::string& line) { return line.substr(4) == "PIPELINING"; }))
    throw std::runtime_error("the SMTP server does not offer PIPELINING");
  for (std::size_t n = 0; n < messages.size(); ++n) {
    const Submission& message = messages[n];
    if (pace) Pace::Await(pace->read, static_cast<int>(n) + 1);
    smtp.Send("MAIL FROM:<" + Sender(message.number) + ">\r\nRCPT TO:<" + kRecipient +
              ">\r\nDATA\r\n");
    ExpectSmtp(smtp, "250", "MAIL");
    ExpectSmtp(smtp, "250", "RCPT");
    ExpectSmtp(smtp, "354", "DATA");
    smtp.Send(message.wire);
    ExpectSmtp(smtp, "250", "the message");
    if (pace) Pace::Count(pace->submitted);
  }
  smtp.Send("QUIT\r\n");
  ExpectSmtp(smtp, "221", "QUIT");
}

// --- Kestrin, in a child process -------------------------------------------------------------

long StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  return 0;
}

// The child's body: one job per POP3 port at once, all into the SMTP server on smtp_port, as the
// service's worker manager runs them. Writes "SECONDS IDLE_KB PEAK_KB" on standard output.
int RunJobs(std::uint16_t smtp_port, const std::string& user, const std::string& password,
            const std::vector<std::uint16_t>& pop3_ports) {
  TSMTPAccount destination("{destination}");
  destination.Server = "127.0.0.1";
  destination.Port = smtp_port;
  destination.EMail = kRecipient;
  std::vector<std::unique_ptr<TPOP3Account>> mailboxes;
  for (std::size_t box = 0; box < pop3_ports.size(); ++box) {
    auto mailbox = std::make_unique<TPOP3Account>("{mailbox-" + std::to_string(box) + "}");
    mailbox->Server = "127.0.0.1";
    mailbox->Port = pop3_ports[box];
    mailbox->Login = user;
    mailbox->Password = password;
    mailbox->Destination = &destination;
    mailboxes.push_back(std::move(mailbox));
  }
  TRequestManager manager;
  manager.MaxThreads = static_cast<int32_t>(pop3_ports.size());
  // Every job at once into the one Postfix, as a server of one's own allows (MaxPerHost raised
  // to match): the rows measure the jobs, not the cap kept for providers.
  manager.MaxPerHost = manager.MaxThreads;
  manager.Events = &kEvents;
  manager.Settings.MaxMessageSize = kLargestMessage;
  const long idle_kb = StatusField("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& mailbox : mailboxes) manager.StartRequest(*mailbox);
  while (manager.AnyRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  manager.Reap();
  std::printf("%.6f %ld %ld\n", seconds, idle_kb, StatusField("VmHWM:"));
  return 0;
}

struct KestrinRun {
  double seconds = 0;
  double peak_above_idle_mb = 0;
};

// Runs `program` (this one unless another build is named) as RunJobs' child and reads its
// figures.
KestrinRun RunKestrin(const std::vector<std::unique_ptr<DovecotServer>>& boxes, int count,
                      std::uint16_t smtp_port, const std::string& program = "/proc/self/exe") {
  std::vector<std::string> argv = {program, "jobs", std::to_string(smtp_port), boxes[0]->user(),
                                   boxes[0]->password()};
  for (int box = 0; box < count; ++box) argv.push_back(std::to_string(boxes[box]->port()));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string figures;
  char chunk[256];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) figures.append(chunk, got);
  ::close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  KestrinRun run;
  long idle_kb = 0;
  long peak_kb = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(figures.c_str(), "%lf %ld %ld", &run.seconds, &idle_kb, &peak_kb) != 3)
    throw std::runtime_error("the Kestrin run failed with status " + std::to_string(status));
  run.peak_above_idle_mb = (peak_kb - idle_kb) / 1024.0;
  return run;
}

// --- One row ---------------------------------------------------------------------------------

struct Row {
  const char* name;
  int mailboxes;
  int messages;  // in all mailboxes together
  std::size_t size;
};

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("check failed: " + what);
}

class Bench {
 public:
  Bench(int rounds, std::string other = {}) : rounds_(rounds), other_(std::move(other)) {
    for (int box = 0; box < 10; ++box) {
      boxes_.push_back(std::make_unique<DovecotServer>());
      boxes_.back()->Start();
    }
    postfix_.Start();
  }

  struct Figures {
    double kestrin_seconds;
    double pop3_seconds;
    double smtp_seconds;
    // Kestrin's rate over the slower server's, taken in each round (the runs follow each
    // other, so that a change of the disk's pace between rounds cancels out), then the median.
    double over_slower;
    // The same over the two clients at once (one mailbox only, else 0): the SMTP client submits
    // a message once the POP3 client has read it, and the POP3 client reads at most one message
    // ahead, as a forwarder with no work of its own would; both servers then share the machine
    // as they do under Kestrin.
    double over_both;
    // The two clients at once over the slower server alone: what a forwarder with no work of
    // its own reaches of the limit Kestrin is measured against (one mailbox only, else 0).
    double both_over_slower;
    double peak_above_idle_mb;
    // This build's rate over the other build's (0 without one).
    double over_other;
  };

  Figures Measure(const Row& row) {
    std::vector<double> kestrin, pop3, smtp, over_slower, over_both, both_over_slower, memory,
        over_other;
    for (int round = 0; round < rounds_; ++round) {
      // The other build runs second in even rounds and first in odd ones, so that what the
      // place in a round does to a run falls on both alike.
      double other_seconds = 0;
      const auto run_other = [&] {
        if (other_.empty()) return;
        Fill(row);
        other_seconds = RunKestrin(boxes_, row.mailboxes, postfix_.port(), other_).seconds;
        CheckDelivered(row, true);
        Check(MailboxesEmpty(), "the other build emptied every mailbox");
      };
      if (round % 2) run_other();
      Fill(row);
      const KestrinRun run = RunKestrin(boxes_, row.mailboxes, postfix_.port());
      kestrin.push_back(run.seconds);
      memory.push_back(run.peak_above_idle_mb);
      CheckDelivered(row, true);
      Check(MailboxesEmpty(), "Kestrin emptied every mailbox");
      if (round % 2 == 0) run_other();
      if (!other_.empty()) over_other.push_back(other_seconds / run.seconds);

      Fill(row);
      pop3.push_back(Seconds([&] { DrainAll(row); }));
      Check(MailboxesEmpty(), "the POP3 client emptied every mailbox");

      std::vector<Submission> submissions;
      for (int n = 0; n < row.messages; ++n)
        submissions.push_back({n, ForSmtp(MakeMessage(n, row.size))});
      smtp.push_back(Seconds([&] { Submit(postfix_.port(), submissions); }));
      CheckDelivered(row, false);
      const double slower = std::max(pop3.back(), smtp.back());
      over_slower.push_back(slower / kestrin.back());

      if (row.mailboxes != 1) continue;
      Fill(row);
      Pace pace;
      const double both = Seconds([&] {
        std::thread drain([&] { DrainMailbox(*boxes_[0], &pace); });
        Submit(postfix_.port(), submissions, &pace);
        drain.join();
      });
      Check(MailboxesEmpty(), "the paced POP3 client emptied the mailbox");
      CheckDelivered(row, false);
      over_both.push_back(both / kestrin.back());
      both_over_slower.push_back(slower / both);
    }
    return {Median(kestrin),     Median(pop3),      Median(smtp),
            Median(over_slower), Median(over_both), Median(both_over_slower),
            Median(memory),      Median(over_other)};
  }

 private:
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  template <typename Work>
  static double Seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void Fill(const Row& row) {
    const int each = row.messages / row.mailboxes;
    for (int box = 0; box < row.mailboxes; ++box)
      for (int n = 0; n < each; ++n) boxes_[box]->AddMessage(MakeMessage(box * each + n, row.size));
  }

  bool MailboxesEmpty() const {
    for (const auto& box : boxes_)
      if (!box->Mailbox().empty()) return false;
    return true;
  }

  // One session per mailbox at once; every message's bytes must have come (as a POP3 server
  // sends them, they are what an SMTP client sends after DATA).
  void DrainAll(const Row& row) {
    std::vector<std::size_t> bytes(row.mailboxes);
    std::vector<std::thread> sessions;
    for (int box = 0; box < row.mailboxes; ++box)
      sessions.emplace_back([&, box] { bytes[box] = DrainMailbox(*boxes_[box]); });
    for (std::thread& session : sessions) session.join();
    std::size_t total = 0;
    for (const std::size_t each : bytes) total += each;
    std::size_t expected = 0;
    for (int n = 0; n < row.messages; ++n) expected += ForSmtp(MakeMessage(n, row.size)).size();
    Check(total == expected, "the POP3 client read every message whole");
  }

  // Every message of the row delivered once, byte for byte, with its envelope; below
  // Kestrin's "Received:" line when it forwarded them. Empties Postfix's Maildir afterwards.
  void CheckDelivered(const Row& row, bool forwarded) {
    postfix_.AwaitMessages(row.messages);
    const std::vector<StoredMessage> delivered = postfix_.Messages();
    Check(delivered.size() == static_cast<std::size_t>(row.messages),
          "as many messages delivered as sent");
    std::vector<bool> seen(row.messages);
    for (const StoredMessage& message : delivered) {
      std::string bytes = message.bytes;
      if (forwarded) {
        Check(bytes.rfind("Received: from ", 0) == 0, "Kestrin's Received line on top");
        bytes.erase(0, bytes.find('\n') + 1);
      }
      const int number = MessageNumber(bytes);
      Check(number >= 0 && number < row.messages && !seen[number], "each message once");
      seen[number] = true;
      Check(bytes == MakeMessage(number, row.size),
            "message " + std::to_string(number) + " byte for byte");
      Check(message.mail_from == Sender(number) &&
                message.recipients == std::vector<std::string>{kRecipient},
            "the envelope of message " + std::to_string(number));
    }
    postfix_.RemoveMessages();
  }

  int rounds_;
  std::string other_;
  std::vector<std::unique_ptr<DovecotServer>> boxes_;
  PostfixServer postfix_;
};

// --- The report ------------------------------------------------------------------------------

// fetchmail's and mpop + msmtp's figures as recorded once on another machine (2 cores, real
// Dovecot to real Postfix on loopback, medians of interleaved rounds), one per row. Shown as
// recorded, never divided into this run's figures.
struct Reference {
  double fetchmail;  // msg/s for the small rows, MB/s for the large ones
  double mpop_msmtp;
};
constexpr Reference kRecorded[] = {{21, 14}, {21, 15}, {8.9, 16.3}, {9.2, 16.9}};
constexpr double kRecordedFetchmailPeakMb = 5;
constexpr double kRecordedMpopPeakMb = 8;

int Main(int rounds, int row_count, const std::string& other) {
  for (const std::string& missing : {DovecotServer::Missing(), PostfixServer::Missing()})
    if (!missing.empty()) {
      std::fprintf(stderr, "bench_compare: %s\n", missing.c_str());
      return 1;
    }
  testing::TempRoot root;
  Bench bench(rounds, other);
  const Row rows[] = {
      {"1000 x 10 KB, one mailbox", 1, 1000, 10 << 10},
      {"1000 x 10 KB, 10 mailboxes", 10, 1000, 10 << 10},
      {"20 x 5 MB, one mailbox", 1, 20, 5 << 20},
      {"1 x 50 MB", 1, 1, 50 << 20},
  };
  std::printf("Dovecot -> Kestrin -> Postfix on loopback, medians of %d interleaved rounds\n\n",
              rounds);
  std::printf("%-28s %10s %9s %10s %10s %9s %7s %11s   %s\n", "row", "Kestrin", "MB/s",
              "POP3 alone", "SMTP alone", "/slower", "/both", "peak memory",
              "recorded elsewhere: fetchmail, mpop+msmtp");
  double rate[4] = {};
  double over_slower[4] = {};
  double over_both[4] = {};
  double both_over_slower[4] = {};
  double megabytes[4] = {};
  double memory[4] = {};
  double over_other[4] = {};
  for (int r = 0; r < row_count; ++r) {
    const Row& row = rows[r];
    const Bench::Figures figures = bench.Measure(row);
    const double size_mb = row.messages * static_cast<double>(row.size) / kMegabyte;
    const bool small = row.size < (1 << 20);
    // msg/s for rows of small messages, MB/s for the others.
    const double unit = small ? row.messages : size_mb;
    rate[r] = unit / figures.kestrin_seconds;
    over_slower[r] = figures.over_slower;
    over_both[r] = figures.over_both;
    both_over_slower[r] = figures.both_over_slower;
    megabytes[r] = size_mb / figures.kestrin_seconds;
    memory[r] = figures.peak_above_idle_mb;
    over_other[r] = figures.over_other;
    const char* per = small ? "msg/s" : "MB/s";
    const std::string both =
        row.mailboxes == 1 ? std::to_string(std::lround(100 * over_both[r])) + "%" : "-";
    std::printf("%-28s %10.1f %9.1f %10.1f %10.1f %8.0f%% %7s %8.1f MB   %.1f, %.1f %s\n", row.name,
                rate[r], megabytes[r], unit / figures.pop3_seconds, unit / figures.smtp_seconds,
                100 * over_slower[r], both.c_str(), memory[r], kRecorded[r].fetchmail,
                kRecorded[r].mpop_msmtp, per);
    std::fflush(stdout);
  }
  std::printf(
      "\n(Kestrin, POP3 alone and SMTP alone in msg/s for 10 KB rows, MB/s for the\n"
      "others; /slower: Kestrin over the slower server's own limit; /both: Kestrin over\n"
      "the POP3 and the SMTP client run at once, a message submitted once it was read,\n"
      "which is what the two servers allow a forwarder on this machine; peak memory: the\n"
      "jobs' process above its size before they started. Recorded elsewhere: fetchmail\n"
      "and mpop + msmtp as measured once on another machine (2 cores), not run here and\n"
      "not comparable with this run's figures; their peak memory on 1 x 50 MB there:\n"
      "%.0f MB and %.0f MB.)\n\n",
      kRecordedFetchmailPeakMb, kRecordedMpopPeakMb);
  if (!other.empty()) {
    std::printf("This build's rate over %s's, run in turn in each round:\n", other.c_str());
    for (int r = 0; r < row_count; ++r)
      std::printf("  %-28s %.3f x\n", rows[r].name, over_other[r]);
    std::printf("\n");
  }
  if (row_count < 4) return 0;
  std::printf("Targets:\n");
  std::printf(
      "  one mailbox, 1000 x 10 KB: %.0f %% of the slower server's limit (at least 90 %%; the "
      "two clients at once reach %.0f %% of it); %.0f %% of the two clients at once\n",
      100 * over_slower[0], 100 * both_over_slower[0], 100 * over_both[0]);
  std::printf(
      "  10 mailboxes / one mailbox: %.2f x (at least 1.8 x, or the servers' limit: "
      "%.0f %% of it)\n",
      rate[1] / rate[0], 100 * over_slower[1]);
  // Large messages are judged as the small ones are: against the servers measured in this run.
  for (int r = 2; r < 4; ++r)
    std::printf(
        "  %s: %.1f MB/s, %.0f %% of the slower server's limit (at least 90 %%; the two "
        "clients at once reach %.0f %% of it); %.0f %% of the two clients at once\n",
        rows[r].name, megabytes[r], 100 * over_slower[r], 100 * both_over_slower[r],
        100 * over_both[r]);
  // Memory must not grow with the size of a message: one of 500 MB, timed once.
  Bench once(1);
  const Bench::Figures huge = once.Measure({"1 x 500 MB", 1, 1, std::size_t{500} << 20});
  std::printf(
      "  peak memory above the idle process: %.1f MB for 20 x 5 MB, %.1f MB for 1 x 50 MB, "
      "%.1f MB for 1 x 500 MB (%.1f MB/s, one round) (at most 16 MB)\n",
      memory[2], memory[3], huge.peak_above_idle_mb, 500 / huge.kestrin_seconds);
  return 0;
}

}  // namespace
}  // namespace kestrin

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "jobs") {
    std::vector<std::uint16_t> ports;
    for (int a = 5; a < argc; ++a) ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[a])));
    return kestrin::RunJobs(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4],
                            ports);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kestrin::kDefaultRounds;
  const int row_count = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string other = argc > 3 ? argv[3] : "";
  if (rounds < 1 || row_count < 1 || row_count > 4 || argc > 4 ||
      (!other.empty() && access(other.c_str(), X_OK) != 0)) {
    std::fprintf(stderr,
                 "usage: bench_compare [ROUNDS [ROWS [OTHER]]]  (ROWS: the first 1 to 4 rows; "
                 "OTHER: another build of bench_compare, run in turn with this one)\n");
    return 2;
  }
  try {
    return kestrin::Main(rounds, row_count, other);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_compare: %s\n", error.what());
    return 1;
  }
}
