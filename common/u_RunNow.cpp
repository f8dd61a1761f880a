#include "common/u_RunNow.h"

#include "common/u_Product.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/errors/errors.h"
#include "platform/scm/scm.h"

namespace kestrin {

namespace {

std::string RecordPath(const std::string& mailboxKey) {
  return std::string(kActivityKey) + "\\" + mailboxKey;
}

// Marks the mailbox's activity record; false when the store refuses the write.
bool MarkRunRequested(const std::string& mailboxKey) {
  try {
    TSafeRegistry registry;
    if (!registry.OpenKey(RecordPath(mailboxKey), true)) return false;
    registry.WriteBool(kValRunRequested, true);
    return true;
  } catch (const platform::ERegistryException&) {
    return false;
  }
}

}  // namespace

uint32_t RequestRun(const std::string& mailboxKey) {
  using namespace platform;
  const ScHandle manager = OpenSCManager(SC_MANAGER_CONNECT);
  if (!manager) return GetLastError();
  const ScHandle service = OpenService(manager, kServiceName, SERVICE_USER_DEFINED_CONTROL);
  if (!service) return GetLastError();
  if (!mailboxKey.empty() && !MarkRunRequested(mailboxKey)) return ERROR_ACCESS_DENIED;
  ServiceStatus status;
  if (!ControlService(service, mailboxKey.empty() ? kControlRunAll : kControlRunRequested, status))
    return GetLastError();
  return ERROR_SUCCESS;
}

std::string RunRequestText(uint32_t error) {
  using namespace platform;
  switch (error) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "Kestrin Service is not installed.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "Kestrin Service is not running.";
    case ERROR_ACCESS_DENIED:
      return "You may not control Kestrin Service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "Kestrin Service is starting or stopping; try again in a moment.";
    default:
      return "Kestrin Service did not take the request (error " + std::to_string(error) + ").";
  }
}

bool TakeRunRequest(const std::string& mailboxKey) {
  TSafeRegistry registry;
  if (!registry.OpenKey(RecordPath(mailboxKey), false)) return false;
  if (!registry.ReadBoolDef(kValRunRequested, false)) return false;
  registry.DeleteValue(kValRunRequested);
  return true;
}

bool StoredPaused(const std::string& mailboxKey) {
  TSafeRegistry registry;
  if (!registry.OpenKeyReadOnly(std::string(kPOP3AccountsKey) + "\\" + mailboxKey)) return false;
  return registry.ReadBoolDef(kValPaused, false);
}

}  // namespace kestrin
