// The TLS session against a TLS server in the test, on loopback, with certificates made at test
// time: which certificates are accepted, what the refusals say, reads, writes, the end of the
// connection and the socket's time limits.
#include "service/net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/test_ca.h"

namespace kestrin {
namespace {

using testing::TestCertificate;
using testing::TestCertificates;

// What the client's socket waits before a read or write counts as timed out: short where the
// test expects the limit, generous where it must not be reached.
constexpr int kShortLimitMs = 200;
constexpr int kLongLimitMs = 20000;
constexpr char kGreeting[] = "+OK ready\r\n";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void SetLimits(int fd, int milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A server for one connection on 127.0.0.1. It listens before its thread starts and the
// destructor joins the thread (a connection that never came is given up by shutting the
// listener down).
class TlsTestServer {
 public:
  enum class Mode {
    Echo,         // handshake, greeting, then every byte back until the client ends
    Close,        // handshake, greeting, close notify, connection closed
    HangUp,       // handshake, greeting, connection closed without a close notify
    Silent,       // handshake, then nothing until the client ends
    Plain,        // no TLS: a plain greeting, then nothing
    Mute,         // no TLS, nothing at all
    Renegotiate,  // TLS 1.2 handshake, greeting, a request to renegotiate, then as Echo
  };

  TlsTestServer(const TestCertificate& certificate, Mode mode) : mode_(mode) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_ ||
        SSL_CTX_use_certificate_chain_file(context_.get(), certificate.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), certificate.key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load its certificate");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("test server: cannot listen");
    port_ = ntohs(address.sin_port);
    if (mode_ == Mode::Renegotiate) {
      // Renegotiation exists up to TLS 1.2 only.
      SSL_CTX_set_max_proto_version(context_.get(), TLS1_2_VERSION);
      SSL_CTX_set_client_hello_cb(context_.get(), &TlsTestServer::CountHandshakes, this);
    }
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsTestServer() {
    Finish();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // The handshakes the client began on the connection (its hellos): 1, or 2 once it answered a
  // request to renegotiate. Counted in Renegotiate mode.
  int handshakes() const { return handshakes_.load(); }
  void Finish() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int CountHandshakes(SSL*, int*, void* argument) {
    ++static_cast<TlsTestServer*>(argument)->handshakes_;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  void Serve() {
    // A client that went away must not end the test program: writes to it fail instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return;
    // Bounds the server should a test go wrong; no test waits for it.
    SetLimits(connection.get(), kLongLimitMs);
    char buffer[4096];
    if (mode_ == Mode::Plain || mode_ == Mode::Mute) {
      if (mode_ == Mode::Plain)
        ::send(connection.get(), kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
      while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), connection.get());
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    if (mode_ != Mode::Silent) SSL_write(ssl.get(), kGreeting, sizeof kGreeting - 1);
    // The request goes out now; the client's answer to it arrives with its next bytes.
    if (mode_ == Mode::Renegotiate &&
        (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1)) {
      ERR_clear_error();
      return;
    }
    if (mode_ == Mode::Close) SSL_shutdown(ssl.get());
    if (mode_ == Mode::Close || mode_ == Mode::HangUp) return;
    for (int count; (count = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
      if (mode_ == Mode::Echo || mode_ == Mode::Renegotiate) SSL_write(ssl.get(), buffer, count);
    ERR_clear_error();
  }

  Mode mode_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Fd Connect(std::uint16_t port, int limit_ms) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the test server");
  SetLimits(fd.get(), limit_ms);
  return fd;
}

std::string Server(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Reads until `size` bytes arrived or the connection ended.
std::string ReadBytes(TTlsSession& session, std::size_t size) {
  std::string bytes;
  char buffer[256];
  while (bytes.size() < size) {
    const int count = session.Read(buffer, std::min(sizeof buffer, size - bytes.size()));
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = std::make_unique<TestCertificates>();
    trusted_ = certificates_->Issue({"localhost", "127.0.0.1"});
  }
  static void TearDownTestSuite() { certificates_.reset(); }

  static std::unique_ptr<TestCertificates> certificates_;
  static TestCertificate trusted_;
};

std::unique_ptr<TestCertificates> TlsTest::certificates_;
TestCertificate TlsTest::trusted_;

// --- Which certificates are accepted

enum class Presented { Trusted, Expired, SelfSigned, OtherNameOnly };
enum class Pin { None, Presented, PresentedWithColonsInLowerCase, Other, Malformed };

struct HandshakeCase {
  const char* label;
  Presented presented;
  const char* host;
  bool test_authority;  // false: the system's authorities, which know nothing of the test's
  Pin pin;
  // Empty: the handshake succeeds. Otherwise a part of the ETlsError's text.
  const char* refusal;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.label; }

class TlsHandshakeTest : public TlsTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsHandshakeTest, AcceptsExactlyTheCertificatesItShould) {
  const HandshakeCase& c = GetParam();
  TestCertificate presented;
  switch (c.presented) {
    case Presented::Trusted:
      presented = trusted_;
      break;
    case Presented::Expired:
      presented = certificates_->Issue({"127.0.0.1"}, true);
      break;
    case Presented::SelfSigned:
      presented = certificates_->SelfSigned({"127.0.0.1"});
      break;
    case Presented::OtherNameOnly:
      presented = certificates_->Issue({"mail.example.net"});
      break;
  }
  std::string fingerprint;
  switch (c.pin) {
    case Pin::None:
      break;
    case Pin::Presented:
      fingerprint = presented.fingerprint;
      break;
    case Pin::PresentedWithColonsInLowerCase:
      for (std::size_t i = 0; i < presented.fingerprint.size(); i += 2)
        fingerprint += (i ? ":" : "") + std::string(presented.fingerprint, i, 2);
      for (char& ch : fingerprint)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      break;
    case Pin::Other:
      fingerprint = certificates_->SelfSigned({"127.0.0.1"}).fingerprint;
      break;
    case Pin::Malformed:
      fingerprint = presented.fingerprint.substr(1);
      break;
  }

  TlsTestServer server(presented, TlsTestServer::Mode::Echo);
  Fd socket = Connect(server.port(), kLongLimitMs);
  TTlsSession session(socket.get(), Server(server.port()),
                      c.test_authority ? certificates_->ca_file() : "");
  if (*c.refusal) {
    try {
      session.Handshake(c.host, fingerprint);
      FAIL() << "the handshake succeeded";
    } catch (const ETlsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
    EXPECT_THROW(session.Write("USER joe\r\n", 10), ETlsError)
        << "a refused session must stay closed";
    return;
  }
  ASSERT_NO_THROW(session.Handshake(c.host, fingerprint));
  EXPECT_EQ(session.PeerFingerprint(), presented.fingerprint);
  EXPECT_EQ(ReadBytes(session, sizeof kGreeting - 1), kGreeting);
  const std::string command = "USER joe\r\n";
  session.Write(command.data(), command.size());
  EXPECT_EQ(ReadBytes(session, command.size()), command);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsHandshakeTest,
    ::testing::Values(
        HandshakeCase{"trusted_by_address", Presented::Trusted, "127.0.0.1", true, Pin::None, ""},
        HandshakeCase{"trusted_by_name", Presented::Trusted, "localhost", true, Pin::None, ""},
        HandshakeCase{"wrong_host_name", Presented::Trusted, "pop.example.net", true, Pin::None,
                      "certificate for pop.example.net is not trusted: hostname mismatch"},
        HandshakeCase{"wrong_address", Presented::OtherNameOnly, "127.0.0.1", true, Pin::None,
                      "certificate for 127.0.0.1 is not trusted: IP address mismatch"},
        HandshakeCase{
            "authority_unknown_to_the_system", Presented::Trusted, "127.0.0.1", false, Pin::None,
            "certificate for 127.0.0.1 is not trusted: unable to get local issuer certificate"},
        HandshakeCase{
            "self_signed", Presented::SelfSigned, "127.0.0.1", true, Pin::None,
            "certificate for 127.0.0.1 is not trusted: self-signed certificate (its SHA-256 "
            "fingerprint is "},
        HandshakeCase{"expired", Presented::Expired, "127.0.0.1", true, Pin::None,
                      "certificate for 127.0.0.1 is not trusted: certificate has expired"},
        HandshakeCase{"self_signed_pinned", Presented::SelfSigned, "127.0.0.1", false,
                      Pin::Presented, ""},
        HandshakeCase{"pin_with_colons_in_lower_case", Presented::SelfSigned, "127.0.0.1", false,
                      Pin::PresentedWithColonsInLowerCase, ""},
        HandshakeCase{"pin_stands_for_the_name", Presented::OtherNameOnly, "127.0.0.1", false,
                      Pin::Presented, ""},
        HandshakeCase{
            "pin_mismatch_beats_a_trusted_authority", Presented::Trusted, "127.0.0.1", true,
            Pin::Other,
            "certificate for 127.0.0.1 does not match the fingerprint set for it (its SHA-256 "
            "fingerprint is "},
        HandshakeCase{"malformed_pin", Presented::SelfSigned, "127.0.0.1", true, Pin::Malformed,
                      "is not a SHA-256 fingerprint (64 hex digits)"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- The connection after the handshake

TEST_F(TlsTest, AServerThatEndsReadsAsClosedWithOrWithoutACloseNotify) {
  for (const auto mode : {TlsTestServer::Mode::Close, TlsTestServer::Mode::HangUp}) {
    SCOPED_TRACE(mode == TlsTestServer::Mode::Close ? "close notify" : "hang-up");
    TlsTestServer server(trusted_, mode);
    Fd socket = Connect(server.port(), kLongLimitMs);
    TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
    session.Handshake("127.0.0.1", "");
    EXPECT_EQ(ReadBytes(session, sizeof kGreeting), kGreeting);
    char byte;
    EXPECT_EQ(session.Read(&byte, 1), 0) << "a second read after the end";
  }
}

// A write to a peer that has gone fails with ETlsError; a SIGPIPE would end this program.
TEST_F(TlsTest, WritingToAServerThatHungUpRaisesAndDoesNotSignal) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::HangUp);
  Fd socket = Connect(server.port(), kLongLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  session.Handshake("127.0.0.1", "");
  ASSERT_EQ(ReadBytes(session, sizeof kGreeting), kGreeting);
  // The first writes may still be taken by the kernel; the peer's reset fails a later one.
  constexpr int kAttempts = 1000;
  const std::string line = "NOOP\r\n";
  std::string failure;
  for (int attempt = 0; attempt < kAttempts && failure.empty(); ++attempt) {
    try {
      session.Write(line.data(), line.size());
    } catch (const ETlsError& error) {
      failure = error.what();
    }
  }
  EXPECT_NE(failure.find("sending over TLS to " + Server(server.port()) + " failed"),
            std::string::npos)
      << failure;
}

TEST_F(TlsTest, ShutdownSaysGoodbyeAndEndsTheSession) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::Echo);
  Fd socket = Connect(server.port(), kLongLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  session.Handshake("localhost", "");
  ASSERT_EQ(ReadBytes(session, sizeof kGreeting - 1), kGreeting);
  session.Shutdown();
  EXPECT_THROW(session.Write("QUIT\r\n", 6), ETlsError);
  // The echoing server saw the close notify and ended: the socket reaches its end.
  char byte;
  EXPECT_EQ(::recv(socket.get(), &byte, 1, 0), 0);
}

// A server that asks to renegotiate in the middle of the session gets no second handshake: the
// keys and the certificate checked at the start stay those of the whole session. A server that
// insists then ends the session, which reads as a TLS failure; one that goes on is served.
TEST_F(TlsTest, AServerAskingToRenegotiateIsRefused) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::Renegotiate);
  Fd socket = Connect(server.port(), kLongLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  session.Handshake("127.0.0.1", "");
  ASSERT_EQ(ReadBytes(session, sizeof kGreeting - 1), kGreeting);
  const std::string command = "NOOP\r\n";
  std::string answer;
  try {
    session.Write(command.data(), command.size());
    answer = ReadBytes(session, command.size());
  } catch (const ETlsError& error) {
    answer = error.what();
  }
  session.Shutdown();
  server.Finish();
  EXPECT_EQ(server.handshakes(), 1) << "the session was renegotiated; the client read: " << answer;
}

// --- Time limits and peers that do not speak TLS

TEST_F(TlsTest, AServerSilentAfterTheHandshakeTimesOutTheRead) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::Silent);
  Fd socket = Connect(server.port(), kShortLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  session.Handshake("127.0.0.1", "");
  char buffer[16];
  try {
    session.Read(buffer, sizeof buffer);
    FAIL() << "the read returned";
  } catch (const ETimeoutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "timed out while reading over TLS from " + Server(server.port()));
  }
  // After a timeout the session is out of step with the server and must not be used again.
  EXPECT_THROW(session.Read(buffer, sizeof buffer), ETlsError);
}

TEST_F(TlsTest, AServerThatNeverAnswersTheHelloTimesOutTheHandshake) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::Mute);
  Fd socket = Connect(server.port(), kShortLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  try {
    session.Handshake("127.0.0.1", "");
    FAIL() << "the handshake returned";
  } catch (const ETimeoutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "timed out during the TLS handshake with " + Server(server.port()));
  }
}

TEST_F(TlsTest, APlainServerFailsTheHandshakeWithATlsError) {
  TlsTestServer server(trusted_, TlsTestServer::Mode::Plain);
  Fd socket = Connect(server.port(), kLongLimitMs);
  TTlsSession session(socket.get(), Server(server.port()), certificates_->ca_file());
  try {
    session.Handshake("127.0.0.1", "");
    FAIL() << "the handshake returned";
  } catch (const ETlsError& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("the TLS handshake with " + Server(server.port()) + " failed: ", 0),
              0u)
        << error.what();
  }
}

TEST(TlsFingerprintTest, NormalizeAcceptsHexInEitherCaseWithColonsAndNothingElse) {
  const std::string upper(64, 'A');
  struct Case {
    std::string given;
    std::string normalized;
  };
  std::string with_colons;
  for (int i = 0; i < 32; ++i) with_colons += (i ? ":" : "") + std::string("a0");
  std::string expected_colons;
  for (int i = 0; i < 32; ++i) expected_colons += "A0";
  const Case cases[] = {{upper, upper},
                        {std::string(64, 'f'), std::string(64, 'F')},
                        {with_colons, expected_colons},
                        {std::string(63, 'A'), ""},
                        {std::string(66, 'A'), ""},
                        {std::string(62, 'A') + "G0", ""},
                        {std::string(62, 'A') + " 0", ""},
                        {"", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeFingerprint(c.given), c.normalized) << '"' << c.given << '"';
}

}  // namespace
}  // namespace kestrin
