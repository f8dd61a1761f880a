// Real mail servers for tests, started on free loopback ports with their own configuration in a
// temporary folder and stopped (folder removed) by the destructor.
//
//   DovecotServer pop3;          a POP3 server (Dovecot) with one passwd-file user
//   pop3.AddMessage(bytes);      puts a message into the user's Maildir (before or while running)
//   pop3.Start(); pop3.port();   user() / password() log in; Mailbox() lists what is left;
//                                Kill() kills it and its sessions
//
//   pop3.StartLockingSessions(); Start, with one session at a time per mailbox: a login while
//                                another session has it is refused with "-ERR [IN-USE] ..."
//   pop3.StartSecure(cert);      the same with "ssl = required" on address() 127.0.0.2: STLS on
//                                port(), POP3S (TLS on connect) on tls_port(); no log-in before
//                                TLS
//   pop3.StartWithOAuth(cert, oauth);   the same, logging in with OAuth 2.0 tokens only
//                                (oauth.mechanisms), which its oauth2 passdb checks at
//                                oauth.introspection_url; user() is the login they must name.
//                                auth_socket() is its authentication service for Postfix
//
//   DovecotLmtpServer lmtp;      an LMTP server (Dovecot's lmtp with Sieve) delivering into one
//   lmtp.Start(sieve_script);    Maildir per recipient, the user's Sieve script choosing the
//                                folder; port() on 127.0.0.1 and socket_path(), a local socket
//                                in its folder; Folder(user, folder) reads what was delivered
//
//   SmtpServer smtp;             an SMTP server (aiosmtpd) storing every message it accepts
//   smtp.Start(refuse_every_other); smtp.port(); smtp.Messages(); smtp.Stop();
//   smtp.StartRefusing(reply, recipient);   refuses marked messages' data and one recipient
//   smtp.StartOnIPv6();          the same on address() ::1 only
//   smtp.StartSecure(cert, SmtpTls::StartTls);   STARTTLS required before MAIL, or
//   smtp.StartSecure(cert, SmtpTls::OnConnect);  TLS from the first byte; both require AUTH
//                                (PLAIN or LOGIN, over TLS only) as login() / password()
//
//   PostfixServer postfix;       an SMTP server (Postfix) delivering every recipient of every
//   postfix.Start(); port();     domain into one Maildir of its own; runs only as root, since
//                                Postfix's master process refuses to start otherwise
//   postfix.AwaitMessages(n);    waits until n messages were delivered (raises with its log
//                                after a deadline); Messages() reads them; RemoveMessages()
//                                empties the Maildir between runs; AwaitEmptyQueue() waits
//                                until nothing it accepted is left to deliver
//   postfix.StartWithDovecotAuth(cert, dovecot.auth_socket());   a submission server: STARTTLS,
//                                AUTH (inside TLS only) through Dovecot, mail only after AUTH
//   postfix.StartHoldingDataEnd(s);   Start, each message's final dot held s seconds before it
//                                is stored and answered; HoldsDataEnd() tells when one is
//   postfix.StartWithSizeLimit(n);   Start, refusing a message larger than n bytes at its end
//   postfix.Freeze(); Thaw();    SIGSTOP and SIGCONT to its master and every process under it
//
// Certificates come from TestCertificates (tests/support/test_ca.h); clients trust its ca_file().
// Start raises std::runtime_error (with the server's log) when the server does not come up.
// KESTRIN_REQUIRE_SERVER(Class) at the top of a test: when the server's program is missing, the
// test fails under CI (CI=true) and is skipped elsewhere, saying how to install it. Used from
// the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::testing {

struct TestCertificate;

bool InCi();

// A new private folder "<temp>/<name>-XXXXXX" for a server's files; raises when it cannot be made.
std::string MakeFolder(const char* name);
// The same in `parent`.
std::string MakeFolderIn(const std::string& parent, const char* name);
// A file's bytes; empty when it cannot be read (a server's log before the server wrote it).
std::string ReadFile(const std::string& path);

// How a Dovecot started with StartWithOAuth checks tokens: its oauth2 passdb posts each one to
// the introspection endpoint (token=...) and takes it when the answer reads "active": true with
// "username" the login; the endpoint's certificate is checked against ca_file.
struct DovecotOAuth {
  std::string introspection_url;
  std::string ca_file;
  // Its auth_mechanisms.
  std::string mechanisms = "oauthbearer xoauth2";
};

// A message as it travels between mail servers: its line ends turned into CR LF.
std::string WithCrLf(const std::string& text);

// A port of 127.0.0.1 that was free a moment ago, for a server started right after.
std::uint16_t FreeLoopbackPort();

#define KESTRIN_REQUIRE_SERVER(Server)                                   \
  if (const std::string missing = Server::Missing(); !missing.empty()) { \
    if (::kestrin::testing::InCi()) FAIL() << missing;                   \
    GTEST_SKIP() << missing;                                             \
  }

// A program started with its output in a log file; stopped with SIGTERM (then SIGKILL).
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Starts the program and waits until it accepts connections on host:port.
  void Start(const std::vector<std::string>& argv, const std::string& log, std::uint16_t port,
             const std::string& host = "127.0.0.1");
  // Waits until the started program accepts connections on another port too.
  void AwaitPort(std::uint16_t port, const std::string& log, const std::string& host);
  // Starts a program that binds ports of its own choosing and writes a line beginning with
  // `prefix` to its log once it listens; returns that line's rest. Ports chosen by the program
  // itself cannot be taken by another test's server between the choice and the bind.
  std::string StartAndAwaitLine(const std::vector<std::string>& argv, const std::string& log,
                                const std::string& prefix);
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The program's process and those it started (none once it has stopped).
  std::vector<pid_t> Processes() const;

 private:
  pid_t pid_ = -1;
  std::string program_;
};

class DovecotServer {
 public:
  static std::string Missing();
  DovecotServer();
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  void Start();
  void StartLockingSessions();
  // Listening on ::1 only.
  void StartOnIPv6();
  void StartSecure(const TestCertificate& certificate);
  void StartWithOAuth(const TestCertificate& certificate, const DovecotOAuth& oauth);
  // Where it listens: 127.0.0.1, ::1 after StartOnIPv6, or after StartSecure 127.0.0.2 (which its
  // certificate must name), so that a client's connection does not count as local and secure.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // POP3S, after StartSecure.
  std::uint16_t tls_port() const { return tls_port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The socket on which its authentication service takes Postfix's requests, after
  // StartWithOAuth.
  std::string auth_socket() const;
  // Messages are listed by the server in the order they were added.
  void AddMessage(const std::string& bytes);
  // Kills (SIGKILL) its master and every process under it, the sessions' included, as a crash
  // would; the mailbox stays readable.
  void Kill();
  // The bytes of every message still in the mailbox, in the order they were added.
  std::vector<std::string> Mailbox() const;

 private:
  void Launch(const TestCertificate* certificate, const char* address,
              const DovecotOAuth* oauth = nullptr);

  std::string folder_;
  std::string maildir_;
  std::string address_ = "127.0.0.1";
  std::string user_ = "kestrin";
  std::string password_ = "Secret-42";
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  int added_ = 0;
  bool lock_sessions_ = false;
  ServerProcess process_;
};

// Dovecot's LMTP server as a mail host runs it for local delivery: any recipient's local part is
// a user (no passwords, no logins), with a Maildir of its own under the server's folder, and the
// Sieve script given at Start as every user's, so that its fileinto chooses the folder (created
// when missing). It listens on a free port of 127.0.0.1 and on a local socket, both at once.
class DovecotLmtpServer {
 public:
  static std::string Missing();
  DovecotLmtpServer();
  ~DovecotLmtpServer();
  DovecotLmtpServer(const DovecotLmtpServer&) = delete;
  DovecotLmtpServer& operator=(const DovecotLmtpServer&) = delete;

  void Start(const std::string& sieve_script);
  std::uint16_t port() const { return port_; }
  std::string socket_path() const;
  // The bytes of each message delivered to `user` in `folder` ("" for the inbox), in the order
  // of their file names (which need not be the order of delivery).
  std::vector<std::string> Folder(const std::string& user, const std::string& folder) const;
  // Its log: what Sieve did with each message.
  std::string Log() const;

 private:
  std::string folder_;
  std::uint16_t port_ = 0;
  ServerProcess process_;
};

enum class SmtpTls { StartTls, OnConnect };

struct StoredMessage {
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string bytes;
};

class SmtpServer {
 public:
  static std::string Missing();
  SmtpServer();
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // refuse_every_other: the 2nd, 4th, ... DATA is answered with 554 and not stored.
  void Start(bool refuse_every_other = false);
  // Every message holding the line "X-Test-Refuse: yes" has its DATA answered with
  // `data_reply` and is not stored; RCPT TO `refused_recipient` (unless empty) is answered 550.
  void StartRefusing(const std::string& data_reply, const std::string& refused_recipient = "");
  // Listening on ::1 only.
  void StartOnIPv6();
  void StartSecure(const TestCertificate& certificate, SmtpTls tls);
  // Stops the server now; later connections are refused. Stored messages stay readable.
  void Stop();
  // Where it listens: 127.0.0.1, or ::1 after StartOnIPv6.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const std::string& login() const { return login_; }
  const std::string& password() const { return password_; }
  // Every accepted message, in the order of acceptance.
  std::vector<StoredMessage> Messages() const;
  // Waits until every session opened so far has wholly ended (a message whose end arrived
  // before its client went is stored or dropped by then); false after a minute.
  bool AwaitSessionsEnded() const;

 private:
  void Launch(std::vector<std::string> options);

  std::string folder_;
  std::string address_ = "127.0.0.1";
  std::string login_ = "kestrin-sender";
  std::string password_ = "Sender-Secret-7";
  std::uint16_t port_ = 0;
  ServerProcess process_;
};

// Postfix as it runs on a mail host: its configuration, queue and data in a temporary folder,
// its SMTP server on a free loopback port, its virtual delivery agent writing every message
// (to any recipient) into one Maildir owned by "nobody". Its defaults stay as shipped but for
// what a test needs: no size limits, no name lookups, no headers added beyond its own.
class PostfixServer {
 public:
  static std::string Missing();
  // Its configuration, queue and mail in a folder made in `parent` (empty: the temporary
  // folder); in a memory file system its own commit of a message syncs no disk.
  explicit PostfixServer(const std::string& parent = "");
  ~PostfixServer();
  PostfixServer(const PostfixServer&) = delete;
  PostfixServer& operator=(const PostfixServer&) = delete;

  void Start();
  // Offers STARTTLS with the certificate and, inside TLS only, AUTH with the mechanisms of the
  // Dovecot whose authentication service listens at `dovecot_auth_socket`; refuses mail from a
  // client that did not log in.
  void StartWithDovecotAuth(const TestCertificate& certificate,
                            const std::string& dovecot_auth_socket);
  // Start, with the end of each message's data held `seconds` by the SMTP server before the
  // message is stored and answered (its end-of-data restrictions sleep), so that a test finds
  // the client waiting for that answer.
  void StartHoldingDataEnd(int seconds);
  // Start, with at most `connections` sessions at once from one client, loopback included:
  // one more is answered "421 4.7.0 ... Error: too many connections from 127.0.0.1".
  void StartLimitingConnections(int connections);
  // Start, with Postfix's own limit on a message's size (message_size_limit): a larger message
  // is refused at the end of its data, "552 5.3.4 Message size exceeds fixed limit".
  void StartWithSizeLimit(std::int64_t bytes);
  // Whether one of its SMTP server processes holds the end of a message's data now.
  bool HoldsDataEnd() const;
  // Stops (SIGSTOP) its master and every process under it, as a host that stalls would; Thaw
  // (SIGCONT) lets them go on. The destructor thaws first.
  void Freeze() const;
  void Thaw() const;
  std::uint16_t port() const { return port_; }
  // Waits until at least `count` messages were delivered; raises with Postfix's log when that
  // takes longer than `limit`.
  void AwaitMessages(std::size_t count,
                     std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Every delivered message, in the order Postfix accepted them (its queue ids sort by time):
  // the envelope from the headers its delivery puts on top (Return-Path, Delivered-To), the
  // bytes as they arrived without those and without the Received header its SMTP server adds.
  // Postfix keeps mail with LF line ends: the CR of each CR LF it received is gone. A message
  // for two recipients is delivered, and listed, once for each.
  std::vector<StoredMessage> Messages() const;
  void RemoveMessages() const;
  // Waits until its queue holds no message (every one delivered); raises with its log when that
  // takes longer than `limit`.
  void AwaitEmptyQueue(std::chrono::seconds limit = std::chrono::seconds(120)) const;

 private:
  std::string Maildir() const;
  // With a certificate: STARTTLS and AUTH through Dovecot as StartWithDovecotAuth says.
  void WriteConfiguration(const TestCertificate* certificate,
                          const std::string& dovecot_auth_socket) const;
  void Launch(const TestCertificate* certificate, const std::string& dovecot_auth_socket);

  std::string folder_;
  std::uint16_t port_ = 0;
  int hold_data_end_ = 0;
  int connection_limit_ = 0;
  std::int64_t size_limit_ = std::int64_t{1} << 30;
  ServerProcess process_;
};

}  // namespace kestrin::testing
