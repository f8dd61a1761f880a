// System error codes, the calling thread's last error, and their texts.
//
// The programs report failures of platform calls as numeric codes, numbered as the platform the
// system was designed on numbers them: general codes (0, 2, 5, ...), the service control codes
// 1051..1073 and the socket codes 10004..11004.
//
// GetLastError() / SetLastError(code): the calling thread's last error code (thread-local, 0 at
//   thread start).
// SetLastError(code, detail): the same, with a sentence of the failure's own that says what the
//   code's text cannot (which file, and why); SetLastError(code) drops it. LastErrorDetail():
//   that sentence, or empty. LastErrorMessage(): the last error in words, ending with a line
//   end: its detail when it has one, else the code's text.
// SystemErrorText(code): the text for a code in our own words, ending with a line end ("\n");
//   a code without a text gives "Unknown error <code>.\n". Never raises.
// ErrorFromErrno(errno): the closest general code for a POSIX errno value.
// SocketErrorFromErrno(errno), SocketErrorFromResolver(EAI_*): the socket code for a failed
//   socket call or name lookup.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin::platform {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_BAD_FORMAT = 11;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_CIRCULAR_DEPENDENCY = 1059;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr uint32_t ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr uint32_t ERROR_SERVICE_START_HANG = 1070;
inline constexpr uint32_t ERROR_INVALID_SERVICE_LOCK = 1071;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_FILE_CORRUPT = 1392;

inline constexpr uint32_t WSAEINTR = 10004;
inline constexpr uint32_t WSAEBADF = 10009;
inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEFAULT = 10014;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEMFILE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK = 10035;
inline constexpr uint32_t WSAEINPROGRESS = 10036;
inline constexpr uint32_t WSAEALREADY = 10037;
inline constexpr uint32_t WSAENOTSOCK = 10038;
inline constexpr uint32_t WSAEDESTADDRREQ = 10039;
inline constexpr uint32_t WSAEMSGSIZE = 10040;
inline constexpr uint32_t WSAEPROTOTYPE = 10041;
inline constexpr uint32_t WSAENOPROTOOPT = 10042;
inline constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr uint32_t WSAEOPNOTSUPP = 10045;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETDOWN = 10050;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAENETRESET = 10052;
inline constexpr uint32_t WSAECONNABORTED = 10053;
inline constexpr uint32_t WSAECONNRESET = 10054;
inline constexpr uint32_t WSAENOBUFS = 10055;
inline constexpr uint32_t WSAEISCONN = 10056;
inline constexpr uint32_t WSAENOTCONN = 10057;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAETIMEDOUT = 10060;
inline constexpr uint32_t WSAECONNREFUSED = 10061;
inline constexpr uint32_t WSAENAMETOOLONG = 10063;
inline constexpr uint32_t WSAEHOSTDOWN = 10064;
inline constexpr uint32_t WSAEHOSTUNREACH = 10065;
inline constexpr uint32_t WSASYSNOTREADY = 10091;
inline constexpr uint32_t WSAVERNOTSUPPORTED = 10092;
inline constexpr uint32_t WSANOTINITIALISED = 10093;
inline constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr uint32_t WSATRY_AGAIN = 11002;
inline constexpr uint32_t WSANO_RECOVERY = 11003;
inline constexpr uint32_t WSANO_DATA = 11004;

uint32_t GetLastError();
void SetLastError(uint32_t code);
void SetLastError(uint32_t code, std::string detail);
const std::string& LastErrorDetail();
std::string LastErrorMessage();

std::string SystemErrorText(uint32_t code);

uint32_t ErrorFromErrno(int error);
uint32_t SocketErrorFromErrno(int error);
uint32_t SocketErrorFromResolver(int eai_error);

}  // namespace kestrin::platform
