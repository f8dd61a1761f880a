// RETR throughput of the transfer job's download path (T_Pop3 giving the message piece by piece
// as it arrives, as the job passes it on), of T_Pop3's reading alone (each line handed to a sink
// that drops it), and of a plain recv loop that only drains the same bytes; and the memory the
// download takes for a 50 MB message.
//
// A POP3 server of our own runs in a child process (so that its copy of the messages does not
// count towards the client's memory) on a loopback port. Message 1 is 50 MB, messages 2 to
// 1001 are 10 KB, all in 76-character lines. Each figure is the median of several runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_listener.h"
#include "service/net/pop3.h"

namespace {

constexpr std::size_t kLargeSize = 50u << 20;
constexpr std::size_t kSmallSize = 10u << 10;
constexpr int kSmallCount = 1000;
constexpr int kRuns = 5;

std::string Message(std::size_t size, int seed) {
  std::string text =
      "From: bench@example.org\r\nSubject: message " + std::to_string(seed) + "\r\n\r\n";
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = static_cast<std::size_t>(seed);
  while (text.size() < size) {
    for (int c = 0; c < 76; ++c) text += alphabet[(i++ * 7 + c) % 64];
    text += "\r\n";
  }
  return text;
}

std::string RetrReply(const std::string& message) { return "+OK\r\n" + message + ".\r\n"; }

void SendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<std::size_t>(sent);
  }
}

[[noreturn]] void Serve(int listener) {
  std::vector<std::string> replies = {RetrReply(Message(kLargeSize, 0))};
  for (int i = 1; i <= kSmallCount; ++i) replies.push_back(RetrReply(Message(kSmallSize, i)));
  std::string listing = "+OK\r\n";
  for (std::size_t i = 0; i < replies.size(); ++i)
    listing += std::to_string(i + 1) + " " + std::to_string(replies[i].size() - 8) + "\r\n";
  listing += ".\r\n";
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SendAll(connection, "+OK bench\r\n");
    std::string pending;
    char buffer[4096];
    for (bool open = true; open;) {
      const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(count));
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
        const std::string command = pending.substr(0, lf - 1);
        pending.erase(0, lf + 1);
        if (command.rfind("RETR ", 0) == 0) {
          SendAll(connection, replies.at(std::stoul(command.substr(5)) - 1));
        } else if (command == "LIST") {
          SendAll(connection, listing);
        } else if (command == "UIDL") {
          SendAll(connection, "-ERR no unique ids\r\n");
        } else if (command == "QUIT") {
          SendAll(connection, "+OK\r\n");
          open = false;
          break;
        } else {
          SendAll(connection, "+OK\r\n");
        }
      }
    }
    close(connection);
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The plain loop: one recv after another until the reply's terminating ".\r\n" has arrived.
std::size_t Drain(int fd, int number) {
  const std::string command = "RETR " + std::to_string(number) + "\r\n";
  SendAll(fd, command);
  static std::vector<char> buffer(65536);
  std::size_t total = 0;
  char tail[5] = {};
  for (;;) {
    const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    if (count <= 0) std::exit(2);
    total += static_cast<std::size_t>(count);
    const std::size_t keep = std::min<std::size_t>(5, static_cast<std::size_t>(count));
    std::memmove(tail, tail + keep, 5 - keep);
    std::memcpy(tail + 5 - keep, buffer.data() + count - keep, keep);
    if (total >= 5 && std::memcmp(tail, "\r\n.\r\n", 5) == 0) return total;
  }
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(2);
  char greeting[64];
  if (recv(fd, greeting, sizeof greeting, 0) <= 0) std::exit(2);
  return fd;
}

void OpenClient(kestrin::T_Pop3& client, std::uint16_t port) {
  kestrin::TConnectionSettings server;
  server.Hostname = "127.0.0.1";
  server.Port = port;
  client.Configure(server);
  client.SetLogin("bench", "bench");
  client.Open();
}

}  // namespace

int main() {
  std::uint16_t port = 0;
  const int listener = kestrin::bench::ListenOnLoopback(8, port);
  if (listener < 0) return 2;
  const pid_t server = fork();
  if (server == 0) Serve(listener);
  close(listener);

  // Downloads message `number` piece by piece, as the job passes a message on; its size in bytes.
  auto download = [](kestrin::T_Pop3& client, int number) {
    client.OpenMessage(number);
    std::int64_t size = 0;
    for (std::string piece; client.ReadMessagePiece(piece);)
      size += static_cast<std::int64_t>(piece.size());
    return size;
  };
  // Reads message `number` and drops each line: the cost of the line reader alone.
  auto read_only = [](kestrin::T_Pop3& client, int number) {
    client.FetchMessage(number, [](const char*, std::size_t) {});
  };

  // Memory first, while nothing else has grown the heap.
  double large_mb = 0;
  {
    kestrin::T_Pop3 client;
    OpenClient(client, port);
    const long before = PeakKilobytes();
    large_mb = static_cast<double>(download(client, 1)) / (1 << 20);
    const long peak = PeakKilobytes() - before;
    std::printf("50 MB message: %.1f MB of text\n", large_mb);
    std::printf("  peak memory growth during RETR, piece by piece: %.1f MB\n", peak / 1024.0);
  }

  std::vector<double> client_large, drain_large, client_small, drain_small, read_large, read_small;
  for (int run = 0; run < kRuns; ++run) {
    {
      kestrin::T_Pop3 client;
      OpenClient(client, port);
      auto start = std::chrono::steady_clock::now();
      download(client, 1);
      client_large.push_back(Seconds(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      for (int n = 2; n <= kSmallCount + 1; ++n) download(client, n);
      client_small.push_back(Seconds(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      read_only(client, 1);
      read_large.push_back(Seconds(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      for (int n = 2; n <= kSmallCount + 1; ++n) read_only(client, n);
      read_small.push_back(Seconds(std::chrono::steady_clock::now() - start));
    }
    const int fd = Connect(port);
    auto start = std::chrono::steady_clock::now();
    Drain(fd, 1);
    drain_large.push_back(Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    for (int n = 2; n <= kSmallCount + 1; ++n) Drain(fd, n);
    drain_small.push_back(Seconds(std::chrono::steady_clock::now() - start));
    close(fd);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  const double cl = Median(client_large), dl = Median(drain_large), rl = Median(read_large);
  const double cs = Median(client_small), ds = Median(drain_small), rs = Median(read_small);
  std::printf(
      "\nRETR, median of %d runs     into the file  lines dropped  recv drain"
      "  file/drain  dropped/drain\n",
      kRuns);
  std::printf("1 x 50 MB: MB/s           %14.0f %14.0f %11.0f %10.2fx %13.2fx\n", large_mb / cl,
              large_mb / rl, large_mb / dl, cl / dl, rl / dl);
  std::printf("1000 x 10 KB: messages/s  %14.0f %14.0f %11.0f %10.2fx %13.2fx\n", kSmallCount / cs,
              kSmallCount / rs, kSmallCount / ds, cs / ds, rs / ds);
  return 0;
}
