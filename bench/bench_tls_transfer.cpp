// Throughput of one transfer job with TLS on both sides against the same job in plain text,
// through real Dovecot (POP3S) and the SMTP store (STARTTLS with a login), on loopback.
//
//   bench_tls_transfer        figures on standard output
//
// Runs: 1000 messages of 10 KB and 20 messages of 5 MB, in plain text and over TLS (the
// certificate pinned by fingerprint, as the job trusts only the system's authorities), in
// rounds that take turns, so that a machine busy with something else slows both alike. Each run
// is timed from the login to the logout and checked: every message stored, the mailbox empty.
// The figures are medians of the rounds; the ratio is TLS throughput over plain throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Setup.h"
#include "service/host/u_EventSink.h"
#include "service/mail/u_Mail.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::SmtpServer;
using testing::TestCertificate;
using testing::TestCertificates;

const TEventLogSink kEvents("KestrinSvc");
constexpr int kRounds = 5;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A message of about `size` bytes: a few headers and body lines of 76 characters.
std::string MakeMessage(int number, std::size_t size) {
  std::string message = "From: sender" + std::to_string(number) +
                        "@example.org\nTo: dest@example.org\nSubject: message " +
                        std::to_string(number) + "\n\n";
  const std::string line = std::string(75, static_cast<char>('a' + number % 26)) + "\n";
  while (message.size() + line.size() <= size) message += line;
  return message;
}

// Seconds one job takes to forward `messages` messages of `size` bytes.
double TimeRun(bool tls, int messages, std::size_t size, const TestCertificate& certificate) {
  DovecotServer pop3;
  SmtpServer smtp;
  for (int n = 0; n < messages; ++n) pop3.AddMessage(MakeMessage(n, size));
  if (tls) {
    pop3.StartSecure(certificate);
    smtp.StartSecure(certificate, testing::SmtpTls::StartTls);
  } else {
    pop3.Start();
    smtp.Start();
  }
  const std::unique_ptr<TPOP3Account> mailbox_owner = TPOP3Account::Create("{BENCH}");
  const std::unique_ptr<TSMTPAccount> destination_owner = TSMTPAccount::Create("{BENCH-DEST}");
  TPOP3Account* mailbox = mailbox_owner.get();
  TSMTPAccount* destination = destination_owner.get();
  mailbox->Server = pop3.address();
  mailbox->Port = tls ? pop3.tls_port() : pop3.port();
  mailbox->Login = pop3.user();
  mailbox->Password = pop3.password();
  destination->Server = "127.0.0.1";
  destination->Port = smtp.port();
  destination->EMail = "dest@example.org";
  if (tls) {
    mailbox->Security = TSecurity::Tls;
    mailbox->Fingerprint = certificate.fingerprint;
    destination->Security = TSecurity::StartTls;
    destination->Fingerprint = certificate.fingerprint;
    destination->Login = smtp.login();
    destination->Password = smtp.password();
  }
  TTransferSettings settings;
  settings.Timeout = 120;
  const auto start = std::chrono::steady_clock::now();
  {
    TMailTransfer job(&kEvents, settings, *destination, *mailbox);
    job.Run();
    if (job.Forwarded() == 0) throw std::runtime_error("nothing was forwarded");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (static_cast<int>(smtp.Messages().size()) != messages || !pop3.Mailbox().empty())
    throw std::runtime_error("not every message was forwarded");
  return seconds;
}

int Main() {
  if (!DovecotServer::Missing().empty() || !SmtpServer::Missing().empty()) {
    std::fprintf(stderr, "%s%s\n", DovecotServer::Missing().c_str(), SmtpServer::Missing().c_str());
    return 1;
  }
  testing::TempRoot root;
  TestCertificates certificates;
  const TestCertificate certificate = certificates.Issue({"localhost", "127.0.0.1", "127.0.0.2"});
  struct Run {
    const char* name;
    int messages;
    std::size_t size;
  };
  for (const Run& run : {Run{"1000 x 10 KB", 1000, 10 * 1024}, Run{"20 x 5 MB", 20, 5 << 20}}) {
    std::vector<double> plain_runs, tls_runs;
    for (int round = 0; round < kRounds; ++round) {
      plain_runs.push_back(TimeRun(false, run.messages, run.size, certificate));
      tls_runs.push_back(TimeRun(true, run.messages, run.size, certificate));
    }
    const double plain = Median(plain_runs);
    const double tls = Median(tls_runs);
    const double megabytes = static_cast<double>(run.messages) * run.size / (1 << 20);
    std::printf(
        "%-14s plain %7.2f s (%6.1f msg/s, %6.1f MB/s)   TLS %7.2f s (%6.1f msg/s, "
        "%6.1f MB/s)   TLS/plain %3.0f %%\n",
        run.name, plain, run.messages / plain, megabytes / plain, tls, run.messages / tls,
        megabytes / tls, 100.0 * plain / tls);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kestrin

int main() { return kestrin::Main(); }
