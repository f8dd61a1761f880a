#include "service/mail/u_JobLimits.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/date_time.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_LanguageRes.h"
#include "service/mail/u_Pop3Refusals.h"
#include "service/net/net_errors.h"

namespace kestrin {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// A steady clock's moment as a wall-clock time, for the texts.
platform::TDateTime WallTime(TServerBackoff::TClock::time_point when) {
  const auto ahead = when - TServerBackoff::TClock::now();
  return platform::Now() + std::chrono::duration<double>(ahead).count() / kSecondsPerDay;
}

}  // namespace

std::string ShownTime(platform::TDateTime time) {
  const platform::TDateTimeParts parts = platform::DecodeDateTime(time);
  const std::chrono::year_month_day day(parts.day);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parts.time).count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(day.year()),
                unsigned(day.month()), unsigned(day.day()), static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

TJobLimits::TJobLimits(TJobReport& report, const TPOP3Account& mailbox,
                       const TSMTPAccount& destination, const std::atomic<bool>* stop)
    : FReport(report), FMailbox(mailbox), FDestination(destination), FStop(stop) {}

std::string TJobLimits::MailboxName() const {
  return "Mailbox '" + FMailbox.Name + "' (" + FMailbox.Login + " on " + FMailbox.Server + ")";
}

TLoginRecord& TJobLimits::Record() {
  if (!FRecordRead) FRecord = FReport.Activity.ReadLoginRecord();
  FRecordRead = true;
  return FRecord;
}

void TJobLimits::Write(const TLoginRecord& record) {
  if (record == Record()) return;
  FReport.Activity.WriteLoginRecord(record);
  FRecord = record;
}

bool TJobLimits::MayLogIn() {
  return LoginDelayOver(Record()) && DestinationOpen() && TakeMailboxSlot();
}

bool TJobLimits::LoginDelayOver(const TLoginRecord& record) {
  const int32_t delay = std::min(record.LoginDelay, kMaxLoginDelay);
  if (delay <= 0 || record.LastLogin == 0) return true;
  const platform::TDateTime now = platform::Now();
  const platform::TDateTime next = record.LastLogin + delay / kSecondsPerDay;
  // A clock set back before the last login says nothing of the time since.
  if (now < record.LastLogin || now >= next) return true;
  const std::string why =
      "its server asks for " + std::to_string(delay) + " seconds between two logins (LOGIN-DELAY)";
  FReport.Info(MailboxName() + " not logged in at this pass: " + why +
               "; the next login is after " + ShownTime(next) + ".");
  FReport.Rest = "next login after " + ShownTime(next) + ": " + why;
  return false;
}

bool TJobLimits::DestinationOpen() {
  if (!Shared) return true;
  const auto until = Shared->Backoff.BackedOff(FDestination.Server, FDestination.Port,
                                               TServerBackoff::TClock::now());
  if (!until) return true;
  const std::string why = "the server " + FDestination.Server + " port " +
                          std::to_string(FDestination.Port) + " of its destination '" +
                          FDestination.Name + "' asked to slow down and is not tried before " +
                          ShownTime(WallTime(*until));
  FReport.Info(MailboxName() + " not logged in at this pass: " + why + ".");
  FReport.Rest = "waiting for its destination: " + why;
  return false;
}

THostSlots::TSlot TJobLimits::TakeSlot(TSlotKind kind, const std::string& host, uint16_t port,
                                       std::chrono::steady_clock::time_point deadline) {
  THostSlots::TSlot slot = Shared->Slots.Acquire(
      kind, host, port, FStop,
      [&] {
        FReport.EnterWait("waiting for a free connection to " + host + " port " +
                          std::to_string(port) + " (at most " +
                          std::to_string(Shared->Slots.PerHost()) + " at once)");
      },
      deadline);
  FReport.LeaveWait();
  return slot;
}

bool TJobLimits::TakeMailboxSlot() {
  if (!Shared) return true;
  FPop3Slot = TakeSlot(TSlotKind::Pop3, FMailbox.Server, FMailbox.Port,
                       std::chrono::steady_clock::time_point::max());
  return static_cast<bool>(FPop3Slot);
}

void TJobLimits::LoggedIn(int32_t delay) {
  FLoginTime = platform::Now();
  TLoginRecord record = Record();
  record.InUseSince = 0;
  if (delay >= 0) record.LoginDelay = delay;
  // A server that asks for no delay needs no record of the login.
  record.LastLogin = record.LoginDelay > 0 ? FLoginTime : 0;
  Write(record);
}

void TJobLimits::Announced(int32_t delay) {
  if (delay < 0 || FLoginTime == 0) return;
  TLoginRecord record = Record();
  record.LoginDelay = delay;
  record.LastLogin = delay > 0 ? FLoginTime : 0;
  Write(record);
}

bool TJobLimits::LoginRefused(const std::exception& failure) {
  const auto* refused = dynamic_cast<const EProtocolError*>(&failure);
  if (!refused || refused->Protocol != "POP3") return false;
  const TPop3Code code = Pop3ResponseCode(refused->what());
  if (code == TPop3Code::InUse) {
    TLoginRecord record = Record();
    const bool first = record.InUseSince == 0;
    if (first) record.InUseSince = platform::Now();
    Write(record);
    const std::string text = MailboxName() +
                             " is in use by another session; it is tried again at the next "
                             "pass. The server answered: " +
                             refused->what();
    if (first && FReport.Events)
      FReport.Events->WriteEvent(text, platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    else
      FReport.Info(text);
    FReport.Rest = "in use by another session since " + ShownTime(record.InUseSince) +
                   "; tried again at the next pass";
    return true;
  }
  if (code == TPop3Code::LoginDelay) {
    // The server counts from a login of its own knowledge, perhaps another program's: from now.
    TLoginRecord record = Record();
    record.LastLogin = platform::Now();
    Write(record);
    const int32_t delay = std::min(record.LoginDelay, kMaxLoginDelay);
    const std::string when = delay > 0 ? "the next login is after " +
                                             ShownTime(record.LastLogin + delay / kSecondsPerDay)
                                       : "it is tried again at the next pass";
    if (FReport.Events)
      FReport.Events->WriteEvent(MailboxName() +
                                     ": the server refused the login as too soon after the "
                                     "last one; " +
                                     when + ". The server answered: " + refused->what(),
                                 platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
    FReport.Rest = "refused as too soon after the last login; " + when;
    return true;
  }
  return false;
}

void TJobLimits::CheckDestination() {
  if (!Shared) return;
  const std::string server = "The destination server " + FDestination.Server + " port " +
                             std::to_string(FDestination.Port);
  const auto until = Shared->Backoff.BackedOff(FDestination.Server, FDestination.Port,
                                               TServerBackoff::TClock::now());
  if (until)
    throw EBackedOff(server + " asked to slow down; it is not tried before " +
                     ShownTime(WallTime(*until)) + ", and the message waits on the server");
  if (FSmtpSlot) return;
  FSmtpSlot = TakeSlot(TSlotKind::Smtp, FDestination.Server, FDestination.Port,
                       std::chrono::steady_clock::now() + kSlotWait);
  if (FSmtpSlot) return;
  if (FStop && FStop->load()) throw EStopped("Stopped while waiting for a free connection");
  throw EBackedOff(server + " had no free connection within " + std::to_string(kSlotWait.count()) +
                   " minutes (MaxPerHost); the messages wait on the server for the next pass");
}

bool TJobLimits::DestinationFailed(const std::exception& failure) {
  if (dynamic_cast<const EBackedOff*>(&failure)) return true;
  if (!IsSlowDown(failure)) return false;
  if (!Shared) return true;
  const auto until = Shared->Backoff.Refused(FDestination.Server, FDestination.Port,
                                             TServerBackoff::TClock::now());
  if (FReport.Events)
    FReport.Events->WriteEvent(
        "The destination server " + FDestination.Server + " port " +
            std::to_string(FDestination.Port) + " asked to slow down (" + failure.what() +
            "): no more sessions to it in this pass, from any mailbox, and none before " +
            ShownTime(WallTime(until)) + ".",
        platform::EVENTLOG_WARNING_TYPE, kEventIdWarning);
  return true;
}

void TJobLimits::DestinationAccepted() {
  if (FAccepted || !Shared) return;
  FAccepted = true;
  Shared->Backoff.Succeeded(FDestination.Server, FDestination.Port);
}

}  // namespace kestrin
