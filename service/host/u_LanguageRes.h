// The message texts of the service program: a string table of identifier and text, in the order
// the unit holds them. The texts are the system's own, spelling included, and are used exactly.
//
// LoadResString(id): the text of an identifier; an empty text for an identifier not in the table.
// FmtLoadStr(id, args...): that text with its placeholders filled in order, "%s" by a text and
//   "%d" by an integer; "%%" stands for "%". Raises std::invalid_argument when the arguments do
//   not match the placeholders in number or kind.
// Safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrin {

inline constexpr unsigned kMsgServiceStarted = 65356;
inline constexpr unsigned kMsgServiceStopped = 65357;
inline constexpr unsigned kMsgLoginSuccess = 65358;
inline constexpr unsigned kMsgLogoutSuccess = 65359;
inline constexpr unsigned kMsgMailboxContains = 65328;
inline constexpr unsigned kMsgMailboxEmpty = 65329;
inline constexpr unsigned kMsgMessageTransfered = 65330;
inline constexpr unsigned kMsgMessageDeleted = 65331;
inline constexpr unsigned kMsgMailboxTransfered = 65332;
inline constexpr unsigned kMsgErrorDuring = 65333;
inline constexpr unsigned kMsgStateInactivity = 65334;
inline constexpr unsigned kMsgStateIdling = 65335;
inline constexpr unsigned kMsgStateLoggingIn = 65336;
inline constexpr unsigned kMsgStateGettingHeaders = 65337;
inline constexpr unsigned kMsgStateDownloading = 65338;
inline constexpr unsigned kMsgStateSending = 65339;
inline constexpr unsigned kMsgStateDeleting = 65340;
inline constexpr unsigned kMsgStateLoggingOut = 65341;
inline constexpr unsigned kMsgStateUnknown = 65342;
inline constexpr unsigned kMsgMessageDeletedForwarded = 65343;
inline constexpr unsigned kMsgNullSender = 65344;
inline constexpr unsigned kMsgSenderRefused = 65345;
inline constexpr unsigned kMsgMailboxUnreachable = 65346;
inline constexpr unsigned kMsgDestinationUnreachable = 65347;
inline constexpr unsigned kMsgNoDestination = 65348;
inline constexpr unsigned kMsgDuplicateMailboxes = 65349;
// The state while a job waits on an OAuth 2.0 provider's token endpoint: the login, the host.
inline constexpr unsigned kMsgStateGettingToken = 65350;
// A message that can never go: held (the message, sender, mailbox, reason, notice address); not
// held for want of a unique id (message, mailbox, reason); its notice refused (message, mailbox,
// address, why).
inline constexpr unsigned kMsgMessageHeld = 65370;
inline constexpr unsigned kMsgCannotHold = 65371;
inline constexpr unsigned kMsgNoticeFailed = 65372;
// Leave on server: a message kept after it was forwarded (Verbose); the warnings that a mailbox
// cannot keep mail (its server gives no ids) and that messages listed without an id are left.
inline constexpr unsigned kMsgMessageKept = 65374;
inline constexpr unsigned kMsgKeepWithoutIds = 65375;
inline constexpr unsigned kMsgKeptWithoutIds = 65376;
// Routing by recipient: a message that some of its destinations took while others did not,
// without an id to remember that by.
inline constexpr unsigned kMsgRoutedWithoutId = 65373;

struct TStringTableEntry {
  unsigned Id;
  const char* Text;
};

extern const std::array<TStringTableEntry, 34> StringTable;

std::string LoadResString(unsigned id);

using TFormatArg = std::variant<long long, std::string_view>;
std::string FormatText(std::string_view pattern, const std::vector<TFormatArg>& args);

template <typename... Args>
std::string FmtLoadStr(unsigned id, const Args&... args) {
  [[maybe_unused]] auto to_arg = [](const auto& value) -> TFormatArg {
    if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>)
      return static_cast<long long>(value);
    else
      return std::string_view(value);
  };
  return FormatText(LoadResString(id), {to_arg(args)...});
}

}  // namespace kestrin
