#include "service/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

namespace kestrin {

struct TTlsSocketLink {
  int socket;
  // Set when a receive or send ran into the socket's time limit.
  bool timed_out = false;
  // errno of the last receive or send that failed otherwise; 0 when none did.
  int error = 0;
  // Set when a receive met the end of the connection.
  bool ended = false;
  // Asked before every receive; false when the caller's time ran out (TTlsSession::SetReceiveGate).
  std::function<bool()> gate;
  // Asked when the socket takes no more bytes; false when the caller's time ran out.
  std::function<bool()> send_gate;
};

namespace {

// The hex digits of a SHA-256 digest.
constexpr std::size_t kFingerprintDigits = 64;

TTlsSocketLink* LinkOf(BIO* bio) { return static_cast<TTlsSocketLink*>(BIO_get_data(bio)); }

// A send or receive that waited for the socket's time limit reports EAGAIN; it is retried only
// by the caller, who raises instead.
bool IsTimeLimit(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int LinkWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  TTlsSocketLink* link = LinkOf(bio);
  // With a send gate the send does not wait itself: the gate waits for room, and may give up.
  const int flags = MSG_NOSIGNAL | (link->send_gate ? MSG_DONTWAIT : 0);
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone must give an error, not end the process.
    const ssize_t sent = ::send(link->socket, data, static_cast<std::size_t>(size), flags);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (IsTimeLimit(errno) && link->send_gate && link->send_gate()) continue;
    if (IsTimeLimit(errno)) {
      link->timed_out = true;
      BIO_set_retry_write(bio);
    } else {
      link->error = errno;
    }
    return -1;
  }
}

int LinkRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  TTlsSocketLink* link = LinkOf(bio);
  if (link->gate && !link->gate()) {
    link->timed_out = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  for (;;) {
    const ssize_t received = ::recv(link->socket, buffer, static_cast<std::size_t>(size), 0);
    if (received == 0) link->ended = true;
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    if (IsTimeLimit(errno)) {
      link->timed_out = true;
      BIO_set_retry_read(bio);
    } else {
      link->error = errno;
    }
    return -1;
  }
}

// OpenSSL asks whether a receive of nothing was the end of the connection (BIO_CTRL_EOF) and
// flushes after each record; nothing else applies to a plain socket.
long LinkControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return LinkOf(bio)->ended ? 1 : 0;
    default:
      return 0;
  }
}

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

struct TMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

BIO_METHOD* MakeLinkMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrin socket");
  if (!method) return nullptr;
  BIO_meth_set_write(method, LinkWrite);
  BIO_meth_set_read(method, LinkRead);
  BIO_meth_set_ctrl(method, LinkControl);
  BIO_meth_set_create(method, LinkCreate);
  return method;
}

// Made once for the process, on first use (thread-safe), and freed at exit.
const BIO_METHOD* LinkMethod() {
  static const std::unique_ptr<BIO_METHOD, TMethodFree> method(MakeLinkMethod());
  return method.get();
}

// The reason of the oldest error OpenSSL queued on this thread, or `otherwise`.
std::string QueuedReason(const std::string& otherwise) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : otherwise;
}

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
  return Hex(digest, size);
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

std::string NormalizeFingerprint(const std::string& fingerprint) {
  std::string digits;
  for (const char c : fingerprint) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits.size() == kFingerprintDigits ? digits : std::string();
}

void TTlsSession::TContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void TTlsSession::TSslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TTlsSession::TTlsSession(int socket, std::string server, std::string ca_file)
    : FServer(std::move(server)),
      FCaFile(std::move(ca_file)),
      FLink(std::make_unique<TTlsSocketLink>()) {
  FLink->socket = socket;
}

TTlsSession::~TTlsSession() = default;

int TTlsSession::CheckCertificate(X509_STORE_CTX* store, void* argument) {
  auto* session = static_cast<TTlsSession*>(argument);
  session->FPeerFingerprint = FingerprintOf(X509_STORE_CTX_get0_cert(store));
  if (session->FPinned.empty()) return X509_verify_cert(store);
  if (session->FPeerFingerprint == session->FPinned) return 1;
  session->FVerifyFailure =
      "certificate for " + session->FHost +
      " does not match the fingerprint set for it (its SHA-256 fingerprint is " +
      session->FPeerFingerprint + ")";
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void TTlsSession::Prepare() {
  FContext.reset(SSL_CTX_new(TLS_client_method()));
  if (!FContext || !LinkMethod())
    throw ETlsError("cannot set up TLS for " + FServer + ": " + QueuedReason("out of memory"));
  SSL_CTX_set_min_proto_version(FContext.get(), TLS1_2_VERSION);
  // A peer that hangs up without a close notify reads as closed, as a plain connection does. A
  // server's request to renegotiate is refused: the keys and the certificate checked at the
  // handshake stay those of the whole session (renegotiation has carried attacks that splice
  // one party's bytes into another's session, and TLS 1.3 has none).
  SSL_CTX_set_options(FContext.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(FContext.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(FContext.get(), &TTlsSession::CheckCertificate, this);
  if (FPinned.empty()) {
    const int loaded =
        FCaFile.empty() ? SSL_CTX_set_default_verify_paths(FContext.get())
                        : SSL_CTX_load_verify_locations(FContext.get(), FCaFile.c_str(), nullptr);
    if (loaded != 1)
      throw ETlsError("cannot read the trusted certificate authorities" +
                      (FCaFile.empty() ? std::string() : " in " + FCaFile) + ": " +
                      QueuedReason("unknown"));
  }
  FSsl.reset(SSL_new(FContext.get()));
  BIO* bio = FSsl ? BIO_new(LinkMethod()) : nullptr;
  if (!bio)
    throw ETlsError("cannot set up TLS for " + FServer + ": " + QueuedReason("out of memory"));
  BIO_set_data(bio, FLink.get());
  SSL_set_bio(FSsl.get(), bio, bio);
  // The name is checked only when the authorities decide; a pinned certificate stands alone.
  // SSL_set1_host takes an IP address as one to match against the certificate's addresses.
  if (FPinned.empty() && SSL_set1_host(FSsl.get(), FHost.c_str()) != 1)
    throw ETlsError("cannot check certificates for the name " + FHost);
  // Servers that carry several names pick their certificate by SNI, which names no address.
  if (!IsIpAddress(FHost)) SSL_set_tlsext_host_name(FSsl.get(), FHost.c_str());
}

void TTlsSession::Handshake(const std::string& host, const std::string& fingerprint) {
  FHost = host;
  if (!fingerprint.empty()) {
    FPinned = NormalizeFingerprint(fingerprint);
    if (FPinned.empty())
      throw ETlsError("the fingerprint set for " + FServer +
                      " is not a SHA-256 fingerprint (64 hex digits)");
  }
  ERR_clear_error();
  Prepare();
  const int result = SSL_connect(FSsl.get());
  if (result != 1) Fail(SSL_get_error(FSsl.get(), result), TStage::Handshake);
  FReady = true;
}

void TTlsSession::Usable() const {
  if (FFailed) throw ETlsError("the TLS session with " + FServer + " has already failed");
  if (!FReady) throw ETlsError("no TLS session with " + FServer + " is established");
}

int TTlsSession::Read(char* buffer, std::size_t size) {
  Usable();
  ERR_clear_error();
  const int received =
      SSL_read(FSsl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (received > 0) return received;
  const int error = SSL_get_error(FSsl.get(), received);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  Fail(error, TStage::Read);
}

void TTlsSession::Write(const char* data, std::size_t size) {
  Usable();
  while (size > 0) {
    ERR_clear_error();
    const int sent =
        SSL_write(FSsl.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (sent <= 0) Fail(SSL_get_error(FSsl.get(), sent), TStage::Write);
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void TTlsSession::Shutdown() noexcept {
  if (!FReady || FFailed) return;
  FReady = false;
  // Sends our close notify; the peer's is not awaited, the connection ends right after.
  SSL_shutdown(FSsl.get());
  ERR_clear_error();
}

void TTlsSession::SetReceiveGate(std::function<bool()> gate) { FLink->gate = std::move(gate); }

void TTlsSession::SetSendGate(std::function<bool()> gate) { FLink->send_gate = std::move(gate); }

void TTlsSession::Fail(int error, TStage stage) {
  FFailed = true;
  static constexpr const char* kStageTexts[] = {"the TLS handshake with ", "reading over TLS from ",
                                                "sending over TLS to "};
  const std::string where = kStageTexts[static_cast<int>(stage)] + FServer;
  const bool handshake = stage == TStage::Handshake;
  std::string text;
  if (FLink->timed_out) {
    ERR_clear_error();
    throw ETimeoutError("timed out " + std::string(handshake ? "during " : "while ") + where);
  }
  const long verified = SSL_get_verify_result(FSsl.get());
  std::string refused;
  if (!FVerifyFailure.empty()) {
    text = FVerifyFailure;
    refused = FPeerFingerprint;
  } else if (handshake && verified != X509_V_OK) {
    text =
        "certificate for " + FHost + " is not trusted: " + X509_verify_cert_error_string(verified);
    if (!FPeerFingerprint.empty()) text += " (its SHA-256 fingerprint is " + FPeerFingerprint + ")";
    refused = FPeerFingerprint;
  } else if (FLink->error != 0) {
    text = where + " failed: " + std::strerror(FLink->error);
  } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
    text = where + " failed: " + FServer + " closed the connection";
  } else {
    text = where + " failed: " + QueuedReason("TLS error " + std::to_string(error));
  }
  ERR_clear_error();
  throw ETlsError(text, refused);
}

}  // namespace kestrin
