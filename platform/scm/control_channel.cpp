#include "platform/scm/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kestrin::platform {

namespace {

// Tags every message, so a stray writer or a changed layout cannot pass for a control.
constexpr uint32_t kRequestMagic = 0x4b534331;  // "KSC1"
constexpr uint32_t kReplyMagic = 0x4b535231;    // "KSR1"
constexpr uint32_t kWordMagic = 0x4b535731;     // "KSW1"

struct Request {
  uint32_t magic;
  uint32_t control;
};

struct Reply {
  uint32_t magic;
  uint32_t error;
  ServiceStatus status;
};

// Followed by `size` bytes of the word.
struct WordReply {
  uint32_t magic;
  uint32_t error;
  uint32_t size;
};

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void SetTimeouts(int fd, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends or receives exactly `size` bytes within the socket's timeouts.
bool SendAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t count = send(fd, bytes, size, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t count = recv(fd, bytes, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = ECONNRESET;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Connects to the dispatcher at `path` and sends `code`: 0 with fd open, or the error code.
uint32_t Ask(const std::string& path, uint32_t code, int timeout_ms, UniqueFd& fd) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return ERROR_INVALID_NAME;
  fd = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrorFromErrno(errno);
  SetTimeouts(fd.get(), timeout_ms);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  const Request request{kRequestMagic, code};
  if (!SendAll(fd.get(), &request, sizeof request)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t SendControl(const std::string& path, uint32_t control, ServiceStatus& status) {
  UniqueFd fd;
  if (const uint32_t error = Ask(path, control, kControlTimeoutMs, fd); error != ERROR_SUCCESS)
    return error;
  Reply reply{};
  if (!ReceiveAll(fd.get(), &reply, sizeof reply) || reply.magic != kReplyMagic)
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  status = reply.status;
  return reply.error;
}

uint32_t QueryStoreWord(const std::string& path, std::string& word) {
  UniqueFd fd;
  if (const uint32_t error = Ask(path, kStoreWordQuery, kStoreWordTimeoutMs, fd);
      error != ERROR_SUCCESS)
    return error;
  WordReply reply{};
  if (!ReceiveAll(fd.get(), &reply, sizeof reply) || reply.magic != kWordMagic ||
      reply.size > kMaxStoreWordSize)
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  std::string text(reply.size, '\0');
  if (!ReceiveAll(fd.get(), text.data(), text.size())) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (reply.error == ERROR_SUCCESS) word = std::move(text);
  return reply.error;
}

ControlConnection::ControlConnection(UniqueFd fd) : fd_(std::move(fd)) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
    peer_uid_ = credentials.uid;
  SetTimeouts(fd_.get(), kRequestTimeoutMs);
}

std::optional<uint32_t> ControlConnection::ReadControl() {
  Request request{};
  if (!ReceiveAll(fd_.get(), &request, sizeof request) || request.magic != kRequestMagic)
    return std::nullopt;
  return request.control;
}

void ControlConnection::Answer(uint32_t error, const ServiceStatus& status) {
  const Reply reply{kReplyMagic, error, status};
  SendAll(fd_.get(), &reply, sizeof reply);
}

void ControlConnection::AnswerStoreWord(uint32_t error, const std::string& word) {
  const std::string_view text(word.data(), std::min(word.size(), kMaxStoreWordSize));
  const WordReply reply{kWordMagic, error, static_cast<uint32_t>(text.size())};
  if (SendAll(fd_.get(), &reply, sizeof reply)) SendAll(fd_.get(), text.data(), text.size());
}

ControlListener::ControlListener(std::string path) : path_(std::move(path)) {
  sockaddr_un address;
  if (!MakeAddress(path_, address))
    throw std::system_error(errno, std::generic_category(), "socket path too long: " + path_);
  fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  // A socket left by an earlier run of the service is stale: only one dispatcher serves it.
  unlink(path_.c_str());
  if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot bind " + path_);
  struct stat st {};
  if (chmod(path_.c_str(), 0600) != 0 || stat(path_.c_str(), &st) != 0 ||
      listen(fd_.get(), SOMAXCONN) != 0) {
    const int saved = errno;
    unlink(path_.c_str());
    throw std::system_error(saved, std::generic_category(), "cannot listen on " + path_);
  }
  inode_ = st.st_ino;
}

ControlListener::~ControlListener() {
  // Removes the socket only while it is still ours; a later run of the service may own the path.
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
}

std::optional<ControlConnection> ControlListener::Accept() {
  UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::nullopt;
  return ControlConnection(std::move(fd));
}

}  // namespace kestrin::platform
