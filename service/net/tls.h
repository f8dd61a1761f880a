// TLS over a connection the caller has already made: the secure channel under the POP3 and SMTP
// clients when an account asks for STARTTLS or for TLS from the first byte.
//
//   TTlsSession tls(socket, "pop.example.net:995");   borrows the socket; never closes it
//   tls.Handshake(host, fingerprint);                  client handshake, certificate checked
//   tls.Read(buffer, size);                            >0 bytes, or 0 once the peer has closed
//   tls.Write(data, size);                             every byte, or raises
//   tls.Shutdown();                                    says goodbye (close notify); never raises
//
// Certificates: with an empty fingerprint the server's chain must lead to a trusted authority
// (the system's, or only those of ca_file when one is given, which the tests do) and name `host`
// (a DNS name, sent as SNI, or an IP address); with a fingerprint exactly the certificate whose
// SHA-256 is that fingerprint is accepted (64 hex digits, letter case and ':' ignored), whoever
// signed it and whatever name it carries, and no other. Nothing turns checking off. TLS 1.2 is
// the oldest version spoken.
//
// Time limits are the socket's own SO_RCVTIMEO and SO_SNDTIMEO, set by the caller; a handshake,
// read or write that runs into one raises ETimeoutError. A caller with deadlines of its own sets
// a receive gate: it is asked before every receive from the socket (never when OpenSSL already
// holds the bytes it needs) and answers false when the caller's time ran out, which raises
// ETimeoutError too; so a server trickling a record byte by byte is bounded by the caller's
// deadline, not only by the silence between two bytes. A send gate, likewise, is asked whenever
// the socket takes no more bytes, and answers false when the caller's time ran out. Other failures
// raise ETlsError, whose texts name the server and what failed ("certificate for pop.example.net is
// not trusted: self-signed certificate (SHA-256 fingerprint AB12...)"). After any exception the
// session is finished: every later Read or Write raises ETlsError, and the caller closes the
// socket. A peer that closes the connection without a close notify reads as closed (0), as a plain
// connection does: POP3 and SMTP mark the end of their data themselves, and their readers
// refuse a reply cut short.
//
// Writes never raise SIGPIPE. One session belongs to one thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "service/net/net_errors.h"

namespace kestrin {

// A TLS handshake, read or write that failed for another reason than a time limit, a
// certificate that is not trusted or a fingerprint that does not match included.
// A certificate refused (not trusted, or not the pinned one) leaves its SHA-256 fingerprint in
// RefusedFingerprint (64 upper-case hex digits), so that a user may choose to trust exactly it;
// empty for every other failure.
class ETlsError : public ETcpIpError {
 public:
  explicit ETlsError(const std::string& text, std::string refused = {})
      : ETcpIpError(text), RefusedFingerprint(std::move(refused)) {}
  std::string RefusedFingerprint;
};

// What the session's socket reads and writes go through (defined with them in the .cpp).
struct TTlsSocketLink;

class TTlsSession {
 public:
  // server: how texts name the server ("host:port"). ca_file: a PEM file of the authorities to
  // trust instead of the system's; empty for the system's.
  TTlsSession(int socket, std::string server, std::string ca_file = {});
  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  // Raises ETlsError (a certificate refused, a fingerprint that is not 64 hex digits, a peer
  // that does not speak TLS) or ETimeoutError. Nothing of the caller's is sent before it returns.
  void Handshake(const std::string& host, const std::string& fingerprint);
  int Read(char* buffer, std::size_t size);
  void Write(const char* data, std::size_t size);
  void Shutdown() noexcept;
  // Waits until the socket may be read; false when time ran out. Must not raise.
  void SetReceiveGate(std::function<bool()> gate);
  // Asked whenever the socket takes no more bytes: true once it does, false when the caller's
  // time ran out, which fails the write as the socket's own time limit would.
  void SetSendGate(std::function<bool()> gate);
  // The SHA-256 of the server's certificate as 64 upper-case hex digits, once one was received.
  const std::string& PeerFingerprint() const { return FPeerFingerprint; }

 private:
  struct TContextFree {
    void operator()(SSL_CTX* context) const;
  };
  struct TSslFree {
    void operator()(SSL* ssl) const;
  };

  // Checks the server's certificate during the handshake: records its fingerprint, then
  // compares it with the pinned one or lets the authorities decide.
  static int CheckCertificate(X509_STORE_CTX* store, void* session);
  enum class TStage { Handshake, Read, Write };
  void Prepare();
  void Usable() const;
  // Finishes the session and raises what fits a call that failed with SSL_get_error `error`.
  [[noreturn]] void Fail(int error, TStage stage);

  std::string FServer;
  std::string FHost;
  std::string FPinned;  // the normalised fingerprint, empty when the authorities decide
  std::string FPeerFingerprint;
  std::string FVerifyFailure;  // why our own check refused the certificate
  std::string FCaFile;
  std::unique_ptr<TTlsSocketLink> FLink;
  std::unique_ptr<SSL_CTX, TContextFree> FContext;
  std::unique_ptr<SSL, TSslFree> FSsl;
  bool FReady = false;
  bool FFailed = false;
};

// The fingerprint as 64 upper-case hex digits without separators; empty when it is not one.
std::string NormalizeFingerprint(const std::string& fingerprint);

}  // namespace kestrin
