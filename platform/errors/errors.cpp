#include "platform/errors/errors.h"

#include <netdb.h>

#include <cerrno>

namespace kestrin::platform {

namespace {

thread_local uint32_t last_error = ERROR_SUCCESS;
thread_local std::string last_error_detail;

struct ErrorText {
  uint32_t code;
  const char* text;  // without the line end, which SystemErrorText adds
};

constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation finished without error."},
    {ERROR_INVALID_FUNCTION, "The requested operation is not supported here."},
    {ERROR_FILE_NOT_FOUND, "No such file could be found."},
    {ERROR_PATH_NOT_FOUND, "No such path could be found."},
    {ERROR_ACCESS_DENIED, "Permission was refused."},
    {ERROR_INVALID_HANDLE, "The handle is not valid for this operation."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to finish the operation."},
    {ERROR_BAD_FORMAT, "The program file cannot be run."},
    {ERROR_INVALID_DATA, "The data given is not valid."},
    {ERROR_GEN_FAILURE, "A part of the system is not working."},
    {ERROR_INVALID_PARAMETER, "One of the values given is not valid."},
    {ERROR_DISK_FULL, "The disk has no space left."},
    {ERROR_INVALID_NAME, "The name is not valid."},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "Other running services depend on this service, so it cannot be stopped."},
    {ERROR_INVALID_SERVICE_CONTROL, "The service does not accept this control."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not answer the request in time."},
    {ERROR_SERVICE_NO_THREAD, "No thread could be created for the service."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "The service is running already."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "The account given for the service is not valid."},
    {ERROR_SERVICE_DISABLED, "The service is disabled and cannot be started."},
    {ERROR_CIRCULAR_DEPENDENCY, "The service dependencies form a loop."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "No service of that name is installed."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot take controls in its present state."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service is not running."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The program was not started as a service, so it cannot reach the service control manager."},
    {ERROR_EXCEPTION_IN_SERVICE, "The service failed while it handled a control."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The service database cannot be found."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service ended with an error code of its own."},
    {ERROR_PROCESS_ABORTED, "The service process ended without stopping the service."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "A service this service needs could not be started."},
    {ERROR_SERVICE_LOGON_FAILED, "The service could not run as its account."},
    {ERROR_SERVICE_START_HANG, "The service did not get past its start."},
    {ERROR_INVALID_SERVICE_LOCK, "The service database lock is not valid."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The service is being removed."},
    {ERROR_SERVICE_EXISTS, "A service of that name is installed already."},
    {ERROR_FILE_CORRUPT, "The file is damaged and cannot be read."},
    {WSAEINTR, "The socket call was interrupted."},
    {WSAEBADF, "The socket descriptor is not valid."},
    {WSAEACCES, "Permission to use the socket this way was refused."},
    {WSAEFAULT, "A socket call was given a bad address."},
    {WSAEINVAL, "A socket call was given a value that is not valid."},
    {WSAEMFILE, "Too many sockets are open."},
    {WSAEWOULDBLOCK, "The socket call would have to wait."},
    {WSAEINPROGRESS, "A blocking socket call is in progress."},
    {WSAEALREADY, "The socket call is already in progress."},
    {WSAENOTSOCK, "The descriptor is not a socket."},
    {WSAEDESTADDRREQ, "The socket needs a destination address."},
    {WSAEMSGSIZE, "The message is too long for the socket."},
    {WSAEPROTOTYPE, "The protocol does not suit this kind of socket."},
    {WSAENOPROTOOPT, "The socket option is not known."},
    {WSAEPROTONOSUPPORT, "The protocol is not supported."},
    {WSAEOPNOTSUPP, "The socket does not support this operation."},
    {WSAEAFNOSUPPORT, "The address family is not supported."},
    {WSAEADDRINUSE, "The address is in use already."},
    {WSAEADDRNOTAVAIL, "The address is not available on this machine."},
    {WSAENETDOWN, "The network is down."},
    {WSAENETUNREACH, "The network cannot be reached."},
    {WSAENETRESET, "The network dropped the connection."},
    {WSAECONNABORTED, "The connection was abandoned on this machine."},
    {WSAECONNRESET, "The other side reset the connection."},
    {WSAENOBUFS, "The socket has no buffer space left."},
    {WSAEISCONN, "The socket is connected already."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAESHUTDOWN, "The socket has been shut down."},
    {WSAETIMEDOUT, "The connection timed out."},
    {WSAECONNREFUSED, "The other side refused the connection."},
    {WSAENAMETOOLONG, "The name is too long."},
    {WSAEHOSTDOWN, "The host is down."},
    {WSAEHOSTUNREACH, "The host cannot be reached."},
    {WSASYSNOTREADY, "The network is not ready."},
    {WSAVERNOTSUPPORTED, "This version of the socket library is not supported."},
    {WSANOTINITIALISED, "The socket library has not been started."},
    {WSAHOST_NOT_FOUND, "No host of that name is known."},
    {WSATRY_AGAIN, "The name could not be looked up now; try again later."},
    {WSANO_RECOVERY, "The name lookup failed for good."},
    {WSANO_DATA, "The name is known but has no address."},
};

}  // namespace

uint32_t GetLastError() { return last_error; }

void SetLastError(uint32_t code) {
  last_error = code;
  last_error_detail.clear();
}

void SetLastError(uint32_t code, std::string detail) {
  last_error = code;
  last_error_detail = std::move(detail);
}

const std::string& LastErrorDetail() { return last_error_detail; }

std::string LastErrorMessage() {
  return last_error_detail.empty() ? SystemErrorText(last_error) : last_error_detail + "\n";
}

std::string SystemErrorText(uint32_t code) {
  for (const ErrorText& entry : kTexts)
    if (entry.code == code) return std::string(entry.text) + "\n";
  return "Unknown error " + std::to_string(code) + ".\n";
}

uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

uint32_t SocketErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAENETDOWN;
  }
}

uint32_t SocketErrorFromResolver(int eai_error) {
  switch (eai_error) {
    case 0:
      return ERROR_SUCCESS;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SYSTEM:
      return SocketErrorFromErrno(errno);
    default:
      return WSANO_RECOVERY;
  }
}

}  // namespace kestrin::platform
