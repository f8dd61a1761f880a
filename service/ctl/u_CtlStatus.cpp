#include "service/ctl/u_CtlStatus.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/u_Activity.h"
#include "common/u_Product.h"
#include "common/u_RunNow.h"
#include "common/u_Setup.h"
#include "platform/control_text.h"
#include "platform/paths.h"
#include "platform/scm/scm.h"
#include "platform/store_health.h"
#include "service/connect/u_ServerTest.h"
#include "service/ctl/u_CtlAccounts.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStore.h"

namespace kestrin {

namespace {

using nlohmann::ordered_json;

// The service's state in words, and whether it runs.
struct TServiceState {
  std::string Text;
  bool Running = false;
};

TServiceState QueryService() {
  using namespace platform;
  const ScHandle manager = OpenSCManager(GENERIC_READ);
  if (!manager) return {"not installed", false};
  const ScHandle service = OpenService(manager, kServiceName, GENERIC_READ);
  if (!service) return {"not installed", false};
  ServiceStatus status;
  if (!QueryServiceStatus(service, status)) return {"unknown", false};
  switch (status.current_state) {
    case SERVICE_RUNNING:
      return {"running", true};
    case SERVICE_START_PENDING:
      return {"starting", false};
    case SERVICE_STOP_PENDING:
      return {"stopping", false};
    default:
      return {"stopped", false};
  }
}

ordered_json TimeJson(platform::TDateTime when) {
  return when == 0 ? ordered_json(nullptr) : ordered_json(FormatStoredTime(when));
}

// One mailbox's row of the activity page, and the reasons of its failures in words.
ordered_json MailboxStatus(const TPOP3Account& mailbox) {
  TActivity activity(mailbox.Key);
  const TActivityState state = activity.ReadState();
  const TActivityCounters counters = activity.ReadCounters();
  ordered_json json;
  json["name"] = mailbox.Name;
  json["active"] = state.Active;
  json["state"] = platform::EscapeControls(state.Description);
  json["state_since"] = TimeJson(state.Entered);
  json["messages"] = counters.SuccessCount;
  json["bytes"] = counters.SuccessSize;
  json["last_success"] = TimeJson(counters.SuccessLast);
  json["failures"] = counters.FailureCount;
  json["last_failure"] = TimeJson(counters.FailureLast);
  ordered_json reasons = ordered_json::array();
  for (const TRecordedFailure& failure : ReadFailureRecord(mailbox.Key).failures)
    reasons.push_back(
        {{"reason", platform::EscapeControls(failure.message)}, {"count", failure.count}});
  json["reasons"] = reasons;
  json["failing"] = MailboxFailing(counters);
  json["paused"] = mailbox.Paused;
  json["held"] = activity.ReadHeldCount();
  return json;
}

std::string Text(const ordered_json& value) {
  return value.is_null() ? std::string("never") : value.get<std::string>();
}

void PrintMailbox(const ordered_json& json) {
  std::cout << json["name"].get<std::string>() << ": "
            << (json["state"].get<std::string>().empty() ? std::string("idle")
                                                         : json["state"].get<std::string>());
  if (!json["state_since"].is_null()) std::cout << " (since " << Text(json["state_since"]) << ")";
  if (json["paused"].get<bool>()) std::cout << " (paused)";
  std::cout << "\n  forwarded: " << json["messages"].get<int>() << " messages, "
            << ByteSizeText(json["bytes"].get<int64_t>())
            << "; last success: " << Text(json["last_success"]) << "\n";
  std::cout << "  failures: " << json["failures"].get<int>()
            << "; last failure: " << Text(json["last_failure"])
            << (json["failing"].get<bool>() ? " (failing)" : "") << "\n";
  for (const ordered_json& reason : json["reasons"]) {
    std::cout << "    " << reason["reason"].get<std::string>();
    if (reason["count"].get<int>() > 1)
      std::cout << " (" << reason["count"].get<int>() << " times)";
    std::cout << "\n";
  }
  if (const int held = json["held"].get<int>(); held > 0)
    std::cout << "  held: " << held << (held == 1 ? " message" : " messages")
              << " refused for good, left on the server\n";
}

}  // namespace

std::string FormatStoredTime(platform::TDateTime when) {
  if (when == 0) return {};
  const platform::TDateTimeParts parts = platform::DecodeDateTime(when);
  const std::chrono::year_month_day day{parts.day};
  const std::chrono::hh_mm_ss time{std::chrono::duration_cast<std::chrono::seconds>(parts.time)};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02lld",
                static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

int Status(const std::string& name, bool json) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  if (!name.empty() && !FindMailbox(setup, name))
    throw ECtlError("No mailbox is named \"" + name + "\".");
  const TServiceState service = QueryService();
  const std::string unwritable =
      service.Running ? platform::StoreUnwritableText(platform::KestrinRoot(), kServiceName)
                      : std::string();
  ordered_json shown;
  shown["service"] = service.Text;
  shown["store_unwritable"] = unwritable.empty()
                                  ? ordered_json(nullptr)
                                  : ordered_json(platform::EscapeControls(unwritable));
  shown["mailboxes"] = ordered_json::array();
  bool failing = false;
  for (const TPOP3Account& mailbox : setup.POP3Accounts) {
    if (!name.empty() && mailbox.Name != name) continue;
    ordered_json row = MailboxStatus(mailbox);
    failing = failing || row["failing"].get<bool>();
    shown["mailboxes"].push_back(std::move(row));
  }
  if (json) {
    std::cout << JsonText(shown) << "\n";
  } else {
    std::cout << "Service: " << service.Text << "\n";
    if (!unwritable.empty()) std::cout << platform::EscapeControls(unwritable) << "\n";
    for (const ordered_json& row : shown["mailboxes"]) PrintMailbox(row);
  }
  if (!service.Running) return kStatusNotRunning;
  return failing || !unwritable.empty() ? kStatusFailing : kStatusHealthy;
}

void NoteRestartIfRunning() {
  if (!QueryService().Running) return;
  std::cout << "The service reads the configuration when it starts: restart it for the change to "
               "take effect (systemctl restart kestrin).\n";
}

int Run(const std::string& name) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  std::string key;
  if (!name.empty()) {
    const TPOP3Account* mailbox = FindMailbox(setup, name);
    if (!mailbox) throw ECtlError("No mailbox is named \"" + name + "\".");
    key = mailbox->Key;
  }
  if (const uint32_t error = RequestRun(key); error != 0) throw ECtlError(RunRequestText(error));
  std::cout << (name.empty() ? std::string("A pass of every mailbox")
                             : "A pass of \"" + name + "\"")
            << " was asked for.\n";
  return 0;
}

}  // namespace kestrin
