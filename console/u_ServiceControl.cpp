#include "console/u_ServiceControl.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include "common/u_Activity.h"
#include "common/u_Product.h"
#include "console/u_Pictures.h"
#include "platform/errors/errors.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/store_health.h"

namespace kestrin {

using namespace platform;

namespace {

// The mailboxes a stop waits for that the Service page names one by one; its label has room for
// them and a line saying how many more there are.
constexpr qsizetype kStopWaitLines = 3;

// The last error in words; a failure of the store names it (see LastErrorMessage).
QString ServiceErrorText() { return QString::fromStdString(LastErrorMessage()).trimmed(); }

}  // namespace

QString StoppedText(const ServiceStatusProcess& status) {
  if (status.status.win32_exit_code != ERROR_PROCESS_ABORTED) return QStringLiteral("Stopped");
  if (!status.exit_status) return QStringLiteral("Stopped unexpectedly");
  const int ended = *status.exit_status;
  if (WIFSIGNALED(ended)) {
    const int signal = WTERMSIG(ended);
    const char* name = sigabbrev_np(signal);
    return name ? QStringLiteral("Stopped unexpectedly (killed by signal %1, SIG%2)")
                      .arg(signal)
                      .arg(QString::fromLatin1(name))
                : QStringLiteral("Stopped unexpectedly (killed by signal %1)").arg(signal);
  }
  return QStringLiteral("Stopped unexpectedly (exit code %1)").arg(WEXITSTATUS(ended));
}

QString StopWaitText(const TPOP3Accounts& mailboxes) {
  QStringList waits;
  for (const TPOP3Account& mailbox : mailboxes) {
    const TActivityState state = TActivity(mailbox.Key).ReadState();
    if (!state.Active) continue;
    waits << QStringLiteral("%1: %2").arg(QString::fromStdString(mailbox.Name),
                                          QString::fromStdString(state.Description));
  }
  if (waits.isEmpty()) return {};
  const qsizetype more = waits.size() - kStopWaitLines;
  if (more > 0) {
    waits.resize(kStopWaitLines);
    waits << QStringLiteral("and %1 more (see the Current activity page)").arg(more);
  }
  return QStringLiteral("The stop waits for:\n") + waits.join('\n');
}

TServiceControl::TServiceControl(QObject* parent, TRestartWaits waits)
    : QObject(parent),
      FWaits(waits),
      tmUpdateStatus(new QTimer(this)),
      tmWatchStatus(new QTimer(this)),
      tmRestart(new QTimer(this)) {
  tmWatchStatus->setObjectName("tmWatchStatus");
  tmWatchStatus->setInterval(kWatchStatusMs);
  connect(tmWatchStatus, &QTimer::timeout, this, &TServiceControl::Refresh);
  tmUpdateStatus->setObjectName("tmUpdateStatus");
  tmUpdateStatus->setInterval(kUpdateStatusMs);
  connect(tmUpdateStatus, &QTimer::timeout, this, &TServiceControl::Refresh);
  tmRestart->setObjectName("tmRestart");
  tmRestart->setInterval(kRestartPollMs);
  connect(tmRestart, &QTimer::timeout, this, &TServiceControl::RestartTick);
}

TServiceControl::~TServiceControl() {
  if (Restarting()) QApplication::restoreOverrideCursor();
  if (FService) CloseServiceHandle(FService);
  if (FSCManager) CloseServiceHandle(FSCManager);
}

void TServiceControl::Open() {
  FSCManager = OpenSCManager(GENERIC_EXECUTE);
  if (FSCManager) {
    FService = OpenService(FSCManager, kServiceName, GENERIC_READ | GENERIC_EXECUTE);
    // A user who may not control the service may still watch it.
    if (!FService && GetLastError() == ERROR_ACCESS_DENIED)
      FService = OpenService(FSCManager, kServiceName, GENERIC_READ);
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    FSCManager = OpenSCManager(GENERIC_READ);
    if (FSCManager) FService = OpenService(FSCManager, kServiceName, GENERIC_READ);
  }
  // A store that is damaged, missing or unreadable is why the service cannot be found: the
  // page names it.
  FStoreProblem.clear();
  if (!FService)
    if (const std::optional<StoreFault> fault = FindStoreFault()) {
      FStoreProblem = QString::fromStdString(fault->text) + '.';
      FStoreProblem[0] = FStoreProblem[0].toUpper();
    }
  tmUpdateStatus->start();
  SetPageShown(FPageShown);
}

void TServiceControl::Refresh() {
  TServiceView view;
  if (!FService) {
    view.Status = QStringLiteral("Kestrin Service is not installed or the installation is broken.");
    if (!FStoreProblem.isEmpty()) *view.Status += '\n' + FStoreProblem;
    emit Shown(view);
    return;
  }
  ServiceStatusProcess process;
  if (!QueryServiceStatusEx(FService, process)) {
    emit Shown(view);
    return;
  }
  const ServiceStatus& status = process.status;
  view.StopWaits = QString();
  switch (status.current_state) {
    case SERVICE_STOPPED:
      view.Status = StoppedText(process);
      view.Picture = kStateStopped;
      view.CanStart = true;
      tmUpdateStatus->stop();
      break;
    case SERVICE_START_PENDING:
      view.Status = QStringLiteral("Starting...");
      view.Picture = kStatePending;
      tmUpdateStatus->start();
      break;
    case SERVICE_STOP_PENDING:
      view.Status = QStringLiteral("Stopping...");
      view.Picture = kStatePending;
      if (FStopWaits) view.StopWaits = FStopWaits();
      tmUpdateStatus->start();
      break;
    case SERVICE_RUNNING: {
      view.Status = QStringLiteral("Started");
      const std::string unwritable = StoreUnwritableText(KestrinRoot(), kServiceName);
      if (!unwritable.empty()) *view.Status += '\n' + QString::fromStdString(unwritable);
      view.Picture = kStateRunning;
      view.CanStop = true;
      tmUpdateStatus->stop();
      break;
    }
    default:
      tmUpdateStatus->start();
      break;
  }
  emit Shown(view);
}

void TServiceControl::SetPageShown(bool shown) {
  FPageShown = shown;
  if (shown && FService)
    tmWatchStatus->start();
  else
    tmWatchStatus->stop();
}

void TServiceControl::Start() {
  if (!FService) return;
  StartService(FService, {});
  Refresh();
}

void TServiceControl::Stop() {
  if (!FService) return;
  ServiceStatus status;
  ControlService(FService, SERVICE_CONTROL_STOP, status);
  Refresh();
}

bool TServiceControl::Running() const {
  ServiceStatus status;
  return FService && QueryServiceStatus(FService, status) &&
         status.current_state == SERVICE_RUNNING;
}

void TServiceControl::AfterSave() {
  if (!Running() || Restarting()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ServiceStatus status;
  if (!ControlService(FService, SERVICE_CONTROL_STOP, status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    FinishRestart(QStringLiteral("The Kestrin service could not be stopped, so it still runs with "
                                 "the configuration it read when it started: %1")
                      .arg(ServiceErrorText()));
    return;
  }
  FRestartPhase = TRestartPhase::Stopping;
  FRestartDeadline = std::chrono::steady_clock::now() + FWaits.Stop;
  tmRestart->start();
}

void TServiceControl::RestartTick() {
  ServiceStatus status;
  if (!QueryServiceStatus(FService, status)) {
    FinishRestart(QStringLiteral("The state of the Kestrin service cannot be read (%1), so the "
                                 "window cannot tell whether it stopped or runs again. The "
                                 "configuration is saved; see the Service page.")
                      .arg(ServiceErrorText()));
    return;
  }
  if (FPageShown) Refresh();
  const bool late = std::chrono::steady_clock::now() >= FRestartDeadline;
  if (FRestartPhase == TRestartPhase::Stopping) {
    if (status.current_state == SERVICE_STOPPED) {
      if (!StartService(FService, {}) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        FinishRestart(QStringLiteral("The Kestrin service stopped but could not be started "
                                     "again: %1")
                          .arg(ServiceErrorText()));
        return;
      }
      FRestartPhase = TRestartPhase::Starting;
      FRestartDeadline = std::chrono::steady_clock::now() + FWaits.Start;
    } else if (late) {
      FinishRestart(QStringLiteral("The Kestrin service did not stop within %1 seconds, so it "
                                   "was not started again. The configuration is saved; start "
                                   "the service on the Service page once it has stopped.")
                        .arg(FWaits.Stop.count() / 1000));
    }
    return;
  }
  if (status.current_state == SERVICE_RUNNING) {
    FinishRestart({});
  } else if (late) {
    FinishRestart(QStringLiteral("The Kestrin service was started again but did not report that "
                                 "it runs within %1 seconds. See the Service page for its state.")
                      .arg(FWaits.Start.count() / 1000));
  }
}

void TServiceControl::FinishRestart(const QString& problem) {
  tmRestart->stop();
  FRestartPhase = TRestartPhase::Idle;
  QApplication::restoreOverrideCursor();
  Refresh();
  emit RestartFinished(problem);
}

}  // namespace kestrin
