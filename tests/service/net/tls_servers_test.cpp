// The TLS session against the real servers of the test fixtures: Dovecot with TLS required
// (POP3S and STLS) and the SMTP server with STARTTLS or TLS on connect and a required login.
// Each dialogue is typed by hand over the session, so these tests show the fixtures work before
// any client relies on them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "service/net/tls.h"
#include "tests/support/real_servers.h"
#include "tests/support/test_ca.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::SmtpServer;
using testing::SmtpTls;
using testing::TestCertificate;
using testing::TestCertificates;

// Far beyond what a loopback server needs; reached only when a fixture is broken.
constexpr int kLimitSeconds = 20;

// One client connection: plain lines until StartTls, TLS lines after it. Lines are read one
// byte at a time, so nothing sent after a reply is taken before the handshake.
class Dialogue {
 public:
  Dialogue(const std::string& host, std::uint16_t port, const std::string& ca_file)
      : host_(host), port_(port), ca_file_(ca_file) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{kLimitSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~Dialogue() {
    tls_.reset();
    ::close(fd_);
  }
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  void StartTls() {
    tls_ = std::make_unique<TTlsSession>(fd_, host_ + ":" + std::to_string(port_), ca_file_);
    tls_->Handshake(host_, "");
  }

  void Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (tls_)
      tls_->Write(bytes.data(), bytes.size());
    else
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
  }

  // One line without its CR LF; what arrived so far when the connection ends.
  std::string Line() {
    std::string line;
    char byte;
    while (true) {
      const long count = tls_ ? tls_->Read(&byte, 1) : ::recv(fd_, &byte, 1, 0);
      if (count <= 0 || byte == '\n') break;
      if (byte != '\r') line += byte;
    }
    return line;
  }

  // An SMTP reply: every line up to the one whose fourth character is not '-'.
  std::string Reply() {
    std::string reply;
    for (std::string line = Line();; line = Line()) {
      reply += line + "\n";
      if (line.size() < 4 || line[3] != '-') break;
    }
    return reply;
  }

  std::string Command(const std::string& line) {
    Send(line);
    return Line();
  }

 private:
  int fd_ = -1;
  std::string host_;
  std::uint16_t port_;
  std::string ca_file_;
  std::unique_ptr<TTlsSession> tls_;
};

std::string Base64(const std::string& bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return encoded;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class TlsServersTest : public ::testing::Test {
 protected:
  TestCertificates certificates_;
  TestCertificate server_ = certificates_.Issue({"localhost", "127.0.0.1", "127.0.0.2"});
};

TEST_F(TlsServersTest, DovecotServesPop3sAndStlsAndRefusesALoginBeforeTls) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  DovecotServer pop3;
  pop3.AddMessage("Subject: one\r\n\r\nbody\r\n");
  pop3.StartSecure(server_);

  {
    SCOPED_TRACE("POP3S");
    Dialogue pop3s(pop3.address(), pop3.tls_port(), certificates_.ca_file());
    pop3s.StartTls();
    EXPECT_TRUE(StartsWith(pop3s.Line(), "+OK"));
    EXPECT_TRUE(StartsWith(pop3s.Command("USER " + pop3.user()), "+OK"));
    EXPECT_TRUE(StartsWith(pop3s.Command("PASS " + pop3.password()), "+OK"));
    EXPECT_TRUE(StartsWith(pop3s.Command("STAT"), "+OK 1 "));
    EXPECT_TRUE(StartsWith(pop3s.Command("QUIT"), "+OK"));
  }
  {
    SCOPED_TRACE("STLS");
    Dialogue stls(pop3.address(), pop3.port(), certificates_.ca_file());
    EXPECT_TRUE(StartsWith(stls.Line(), "+OK"));
    EXPECT_TRUE(StartsWith(stls.Command("USER " + pop3.user()), "-ERR")) << "a log-in before TLS";
    EXPECT_TRUE(StartsWith(stls.Command("STLS"), "+OK"));
    stls.StartTls();
    EXPECT_TRUE(StartsWith(stls.Command("USER " + pop3.user()), "+OK"));
    EXPECT_TRUE(StartsWith(stls.Command("PASS " + pop3.password()), "+OK"));
    EXPECT_TRUE(StartsWith(stls.Command("QUIT"), "+OK"));
  }
}

// After a handshake, EHLO, a login by `mechanism` (or a wrong password) and one message.
void SendOverTls(Dialogue& smtp, const SmtpServer& server, const std::string& mechanism,
                 bool right_password, const std::string& subject) {
  const std::string password = right_password ? server.password() : "wrong";
  smtp.Send("EHLO client.kestrin.test");
  const std::string extensions = smtp.Reply();
  EXPECT_NE(extensions.find("AUTH LOGIN PLAIN"), std::string::npos) << extensions;
  std::string answer;
  if (mechanism == "PLAIN") {
    smtp.Send("AUTH PLAIN " + Base64(std::string(1, '\0') + server.login() + '\0' + password));
    answer = smtp.Reply();
  } else {
    smtp.Send("AUTH LOGIN");
    EXPECT_TRUE(StartsWith(smtp.Reply(), "334 "));
    smtp.Send(Base64(server.login()));
    EXPECT_TRUE(StartsWith(smtp.Reply(), "334 "));
    smtp.Send(Base64(password));
    answer = smtp.Reply();
  }
  if (!right_password) {
    EXPECT_TRUE(StartsWith(answer, "535 ")) << answer;
    EXPECT_TRUE(StartsWith(smtp.Command("MAIL FROM:<a@kestrin.test>"), "530 "))
        << "mail without a login";
    return;
  }
  EXPECT_TRUE(StartsWith(answer, "235 ")) << answer;
  EXPECT_TRUE(StartsWith(smtp.Command("MAIL FROM:<a@kestrin.test>"), "250 "));
  EXPECT_TRUE(StartsWith(smtp.Command("RCPT TO:<b@kestrin.test>"), "250 "));
  EXPECT_TRUE(StartsWith(smtp.Command("DATA"), "354 "));
  smtp.Send("Subject: " + subject);
  smtp.Send("");
  smtp.Send("over TLS");
  EXPECT_TRUE(StartsWith(smtp.Command("."), "250 "));
  EXPECT_TRUE(StartsWith(smtp.Command("QUIT"), "221 "));
}

TEST_F(TlsServersTest, SmtpWithStartTlsRefusesMailBeforeTlsAndTakesEitherLoginAfterIt) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  SmtpServer server;
  server.StartSecure(server_, SmtpTls::StartTls);
  struct Case {
    const char* mechanism;
    bool right_password;
  };
  const Case cases[] = {{"PLAIN", true}, {"LOGIN", true}, {"PLAIN", false}, {"LOGIN", false}};
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mechanism) + (c.right_password ? "" : " with a wrong password"));
    Dialogue smtp("127.0.0.1", server.port(), certificates_.ca_file());
    EXPECT_TRUE(StartsWith(smtp.Reply(), "220 "));
    smtp.Send("EHLO client.kestrin.test");
    const std::string plain_extensions = smtp.Reply();
    EXPECT_NE(plain_extensions.find("STARTTLS"), std::string::npos) << plain_extensions;
    EXPECT_EQ(plain_extensions.find("AUTH"), std::string::npos) << "a login offered in the clear";
    EXPECT_TRUE(StartsWith(smtp.Command("MAIL FROM:<a@kestrin.test>"), "530 "));
    EXPECT_TRUE(StartsWith(smtp.Command("STARTTLS"), "220 "));
    smtp.StartTls();
    SendOverTls(smtp, server, c.mechanism, c.right_password, c.mechanism);
    if (c.right_password) ++stored;
  }
  const auto messages = server.Messages();
  ASSERT_EQ(static_cast<int>(messages.size()), stored);
  EXPECT_EQ(messages[0].bytes, "Subject: PLAIN\r\n\r\nover TLS\r\n");
  EXPECT_EQ(messages[1].recipients, std::vector<std::string>{"b@kestrin.test"});
}

TEST_F(TlsServersTest, SmtpWithTlsOnConnectTakesALoginAndAMessage) {
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  SmtpServer server;
  server.StartSecure(server_, SmtpTls::OnConnect);
  Dialogue smtp("127.0.0.1", server.port(), certificates_.ca_file());
  smtp.StartTls();
  EXPECT_TRUE(StartsWith(smtp.Reply(), "220 "));
  SendOverTls(smtp, server, "LOGIN", true, "on connect");
  const auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].mail_from, "a@kestrin.test");
  EXPECT_EQ(messages[0].bytes, "Subject: on connect\r\n\r\nover TLS\r\n");
}

}  // namespace
}  // namespace kestrin
