// The POP3 client's header phase and its memory bound against servers that never stop talking.
//
//   header phase   LIST of 10,000 and 100,000 messages, then TOP n 1 for each kept (a session
//                  keeps kMaxListed): the time per message must not grow with the number
//   endless lines  the greeting, the answer to TOP and the data of RETR as one line without end:
//                  the peak memory of the client process stays near its limit for each
//   huge headers   a From header of 200 MB in the answer to TOP and in the data of RETR: the
//                  peak memory stays flat (the summary keeps 2 KB, the data is passed on)
//   vast listing   LIST of 2,000,000 messages, each summary with a From and a Subject longer
//                  than a summary keeps: the whole process stays under 64 MB
//
// The server runs in a child process on a loopback port, so that its buffers do not count
// towards the client's memory. Run by hand: build/default/bench/bench_pop3_limits
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_listener.h"
#include "service/net/pop3.h"

namespace {

// Serves one connection with `play`, which reads commands with `next` and writes with `send`.
using Play = std::function<void(const std::function<std::string()>& next,
                                const std::function<bool(const std::string&)>& send)>;

class ChildServer {
 public:
  explicit ChildServer(const Play& play) {
    const int listener = kestrin::bench::ListenOnLoopback(1, port_);
    if (listener < 0) std::abort();
    pid_ = fork();
    if (pid_ != 0) {
      close(listener);
      return;
    }
    const int connection = accept(listener, nullptr, nullptr);
    std::string pending;
    const auto next = [&]() -> std::string {
      for (;;) {
        const std::size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
          std::string line = pending.substr(0, lf > 0 && pending[lf - 1] == '\r' ? lf - 1 : lf);
          pending.erase(0, lf + 1);
          return line;
        }
        char buffer[4096];
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) _exit(0);
        pending.append(buffer, static_cast<std::size_t>(count));
      }
    };
    const auto send_all = [&](const std::string& bytes) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t sent = ::send(connection, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
      }
      return true;
    };
    play(next, send_all);
    _exit(0);
  }
  ~ChildServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::unique_ptr<kestrin::T_Pop3> Client(std::uint16_t port) {
  auto client = std::make_unique<kestrin::T_Pop3>();
  kestrin::TConnectionSettings server;
  server.Hostname = "127.0.0.1";
  server.Port = port;
  server.Timeout = 30;
  client->Configure(server);
  client->SetLogin("bench", "bench");
  return client;
}

void LogIn(const std::function<std::string()>& next,
           const std::function<bool(const std::string&)>& send, const std::string& listing) {
  send("+OK ready\r\n");
  next();
  send("+OK\r\n");
  next();
  send("+OK\r\n");
  next();
  send(listing);
  next();
  send("-ERR no unique ids\r\n");
}

void HeaderPhase(int messages) {
  std::string listing = "+OK\r\n";
  for (int n = 1; n <= messages; ++n) listing += std::to_string(n) + " 2000\r\n";
  listing += ".\r\n";
  ChildServer server([&](const auto& next, const auto& send) {
    LogIn(next, send, listing);
    for (int n = 0; n < messages; ++n) {
      const std::string command = next();
      send("+OK\r\nFrom: sender" + command.substr(4) +
           "@example.org\r\nSubject: s\r\n\r\nb\r\n.\r\n");
    }
    next();
    send("+OK bye\r\n");
  });
  auto client = Client(server.port());
  client->Open();
  const auto start = std::chrono::steady_clock::now();
  client->FetchHeaders();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t kept = client->MessageList().size();
  client->Close();
  std::printf("header phase, %7d messages listed, %5zu kept: %8.3f s, %6.2f us per message\n",
              messages, kept, seconds, seconds * 1e6 / static_cast<double>(kept));
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void EndlessLine(const char* where) {
  const std::string what = where;
  const std::string endless(1 << 20, 'x');
  ChildServer server([&](const auto& next, const auto& send) {
    if (what == "greeting") {
      send("+OK ");
    } else {
      LogIn(next, send, "+OK\r\n1 10240\r\n.\r\n");
      next();
      send(what == "TOP" ? "+OK " : "+OK\r\n");
    }
    for (int megabytes = 0; megabytes < 4096; ++megabytes)
      if (!send(endless)) return;
  });
  auto client = Client(server.port());
  const long before = PeakKilobytes();
  std::string error = "none";
  try {
    client->Open();
    if (what == "TOP") client->FetchHeaders();
    if (what == "RETR") client->FetchMessage(1, [](const char*, std::size_t) {});
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  std::printf("endless line in the %-8s peak memory %+6ld KB over %ld KB: %s\n", where,
              PeakKilobytes() - before, before, error.substr(0, 80).c_str());
}

void HugeHeader(const char* where) {
  const std::string what = where;
  constexpr int kMegabytes = 200;
  const std::string megabyte(1 << 20, 'x');
  ChildServer server([&](const auto& next, const auto& send) {
    LogIn(next, send, "+OK\r\n1 " + std::to_string(kMegabytes + 1) + "000000\r\n.\r\n");
    next();
    send("+OK\r\nFrom: ");
    for (int n = 0; n < kMegabytes; ++n)
      if (!send(megabyte)) return;
    send(what == "TOP" ? "\r\nSubject: s\r\n.\r\n" : "\r\n\r\nbody\r\n.\r\n");
    next();
    send("+OK bye\r\n");
  });
  auto client = Client(server.port());
  const long before = PeakKilobytes();
  std::string outcome = "read whole";
  std::size_t passed_on = 0;
  try {
    client->Open();
    if (what == "TOP") client->FetchHeaders();
    if (what == "RETR")
      client->FetchMessage(1, [&](const char*, std::size_t size) { passed_on += size; });
    client->Close();
  } catch (const std::exception& failure) {
    outcome = failure.what();
  }
  std::printf("200 MB From in %-5s peak memory %+6ld KB over %ld KB: %s, %zu bytes passed on\n",
              where, PeakKilobytes() - before, before, outcome.substr(0, 60).c_str(), passed_on);
}

void VastListing() {
  constexpr int kListed = 2000000;
  const std::string field(kestrin::kMaxSummaryField + 500, 'f');
  ChildServer server([&](const auto& next, const auto& send) {
    // Made in the server's process, so that it does not count towards the client's memory.
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= kListed; ++n) listing += std::to_string(n) + " 9000\r\n";
    LogIn(next, send, listing + ".\r\n");
    for (;;) {
      const std::string command = next();
      if (command == "QUIT") break;
      if (command == "CAPA") {
        send("+OK\r\nPIPELINING\r\n.\r\n");
        continue;
      }
      send("+OK\r\nFrom: <a@example.org> " + field + "\r\nSubject: " + field + "\r\n.\r\n");
    }
    send("+OK bye\r\n");
  });
  auto client = Client(server.port());
  client->Open();
  const long listed = PeakKilobytes();
  client->FetchHeaders();
  const std::size_t kept = client->MessageList().size();
  client->Close();
  std::printf(
      "%d listed, %zu kept with their summaries: peak memory of the process %ld KB "
      "after the listing, %ld KB after the summaries\n",
      kListed, kept, listed, PeakKilobytes());
}

}  // namespace

int main() {
  // The bounded cases first, while the process's peak is still its idle size.
  for (const char* where : {"greeting", "TOP", "RETR"}) EndlessLine(where);
  for (const char* where : {"TOP", "RETR"}) HugeHeader(where);
  VastListing();
  for (int messages : {10000, 100000}) HeaderPhase(messages);
  return 0;
}
