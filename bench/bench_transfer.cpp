// End-to-end throughput of mailbox transfer jobs through real Dovecot to a real SMTP server, and
// the peak memory of one job forwarding one large message.
//
//   bench_transfer            every run below, figures on standard output
//   (bench_transfer forward-one POP3PORT USER PASSWORD SMTPPORT is the memory run's child)
//
// Runs: one job and ten jobs at once (one mailbox each), for 1000 messages of 10 KB and for 20
// messages of 5 MB; the messages are divided evenly over the mailboxes. Each run is timed from
// the first connection to the last mailbox emptied, and checked: every message stored by the
// SMTP server, every mailbox empty. The memory run forwards one 50 MB message in a child
// process and reports the child's peak resident size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
using testing::SmtpServer;

// The service's event sink: the runs write their entries where the service would.
const TEventLogSink kEvents("KestrinSvc");

// A message of about `size` bytes: a few headers and body lines of 76 characters.
std::string MakeMessage(int number, std::size_t size) {
  std::string message = "From: Sender " + std::to_string(number) + " <sender" +
                        std::to_string(number) + "@example.org>\nTo: dest@example.org\n" +
                        "Subject: message " + std::to_string(number) + "\n\n";
  const std::string line = std::string(75, static_cast<char>('a' + number % 26)) + "\n";
  while (message.size() + line.size() <= size) message += line;
  return message;
}

struct Run {
  const char* name;
  int mailboxes;
  int messages;  // in all mailboxes together
  std::size_t size;
};

struct Mailboxes {
  std::vector<std::unique_ptr<DovecotServer>> servers;
  void Fill(const Run& run) {
    const int each = run.messages / run.mailboxes;
    for (int box = 0; box < run.mailboxes; ++box)
      for (int n = 0; n < each; ++n)
        servers[box]->AddMessage(MakeMessage(box * each + n, run.size));
  }
  bool Empty() const {
    for (const auto& server : servers)
      if (!server->Mailbox().empty()) return false;
    return true;
  }
};

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunKestrin(const Mailboxes& boxes, const SmtpServer& smtp, int count) {
  TSMTPAccount destination("{destination}");
  destination.Server = "127.0.0.1";
  destination.Port = smtp.port();
  destination.EMail = "dest@example.org";
  std::vector<std::unique_ptr<TPOP3Account>> mailboxes;
  TRequestManager manager;
  manager.MaxThreads = count;
  manager.MaxPerHost = count;
  manager.Events = &kEvents;
  for (int box = 0; box < count; ++box) {
    auto mailbox = std::make_unique<TPOP3Account>("{mailbox-" + std::to_string(box) + "}");
    mailbox->Server = "127.0.0.1";
    mailbox->Port = boxes.servers[box]->port();
    mailbox->Login = boxes.servers[box]->user();
    mailbox->Password = boxes.servers[box]->password();
    mailbox->Destination = &destination;
    manager.StartRequest(*mailbox);
    mailboxes.push_back(std::move(mailbox));
  }
  while (manager.AnyRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  manager.Reap();
}

// Runs a program and waits for it; its peak resident size in KB, or raises when it failed.
long RunProgram(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Quiet: its standard output is the figures' table.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed with status " + std::to_string(status));
  return usage.ru_maxrss;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("run check failed: ") + what);
}

void Throughput() {
  const Run runs[] = {
      {"1000 x 10 KB, 1 job", 1, 1000, 10 * 1024},
      {"1000 x 10 KB, 10 jobs", 10, 1000, 10 * 1024},
      {"20 x 5 MB, 1 job", 1, 20, 5 * 1024 * 1024},
      {"20 x 5 MB, 10 jobs", 10, 20, 5 * 1024 * 1024},
  };
  Mailboxes boxes;
  for (int box = 0; box < 10; ++box) {
    boxes.servers.push_back(std::make_unique<DovecotServer>());
    boxes.servers.back()->Start();
  }
  SmtpServer smtp;
  smtp.Start();
  std::printf("%-24s %12s %12s %12s\n", "run", "seconds", "msg/s", "MB/s");
  for (const Run& run : runs) {
    const double megabytes = static_cast<double>(run.messages) * run.size / (1024.0 * 1024.0);
    const std::size_t stored = smtp.Messages().size();
    boxes.Fill(run);
    const double seconds = Seconds([&] { RunKestrin(boxes, smtp, run.mailboxes); });
    Check(smtp.Messages().size() == stored + run.messages, "every message delivered");
    Check(boxes.Empty(), "every mailbox emptied");
    std::printf("%-24s %12.2f %12.1f %12.1f\n", run.name, seconds, run.messages / seconds,
                megabytes / seconds);
  }
}

// One job forwarding one message from the POP3 server on pop3_port to the SMTP server on
// smtp_port: the body of the child process that the memory run measures.
int ForwardOne(std::uint16_t pop3_port, const std::string& user, const std::string& password,
               std::uint16_t smtp_port) {
  TSMTPAccount destination("{destination}");
  destination.Server = "127.0.0.1";
  destination.Port = smtp_port;
  destination.EMail = "dest@example.org";
  TPOP3Account mailbox("{large}");
  mailbox.Server = "127.0.0.1";
  mailbox.Port = pop3_port;
  mailbox.Login = user;
  mailbox.Password = password;
  TRequestThread worker(mailbox, destination, &kEvents, TTransferSettings{});
  while (!worker.Done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

// One job forwarding one message of 50 MB, in a fresh process of its own (this program, run
// with "forward-one"), so that its peak resident size is the job's alone.
void PeakMemory(const char* self) {
  constexpr std::size_t kSize = 50 * 1024 * 1024;
  DovecotServer pop3;
  pop3.AddMessage(MakeMessage(0, kSize));
  pop3.Start();
  SmtpServer smtp;
  smtp.Start();
  const long peak_kb = RunProgram({self, "forward-one", std::to_string(pop3.port()), pop3.user(),
                                   pop3.password(), std::to_string(smtp.port())});
  Check(smtp.Messages().size() == 1 && pop3.Mailbox().empty(), "the 50 MB message was forwarded");
  std::printf("peak resident size, one job with a 50 MB message: %.1f MB (%.2f x the message)\n",
              peak_kb / 1024.0, peak_kb * 1024.0 / kSize);
}

}  // namespace
}  // namespace kestrin

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "forward-one")
    return kestrin::ForwardOne(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4],
                               static_cast<std::uint16_t>(std::atoi(argv[5])));
  if (!kestrin::testing::DovecotServer::Missing().empty() ||
      !kestrin::testing::SmtpServer::Missing().empty()) {
    std::fprintf(stderr, "bench_transfer needs Dovecot and aiosmtpd\n");
    return 1;
  }
  try {
    kestrin::testing::TempRoot root;
    kestrin::PeakMemory("/proc/self/exe");
    kestrin::Throughput();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_transfer: %s\n", error.what());
    return 1;
  }
  return 0;
}
