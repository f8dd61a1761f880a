// TServiceControl: the window's hold on the Kestrin service through the service control manager,
// and what its Service page shows of it; no widget of its own, so it is testable without a window.
//
// Open(): connects to the service kServiceName: with control rights where the user has them,
//   otherwise to watch only; a service that is not installed leaves it unconnected. Starts the
//   status polling.
// Refresh(): reads the service's state and emits Shown with what the page shows: "Stopped",
//   "Starting...", "Stopping...", "Started" (with a second line "The service cannot write its
//   store: ..." while the service says so, StoreUnwritableText) and the state's picture,
//   whether Start or Stop may be clicked, and while the service stops, what the stop waits for
//   (SetStopWaits); unconnected: "Kestrin Service is not installed or the installation is
//   broken.", with a second line naming the store when it is damaged or missing ("The store ...
//   is damaged: ..."). A state that cannot be read disables both buttons and changes nothing
//   else. The polling (tmUpdateStatus, every kUpdateStatusMs) runs while the state is pending
//   or unknown, and stops at Stopped or Started;
//   unconnected it never stops. While the Service page shows (SetPageShown(true)) and the service
//   is connected, the state is also read every kWatchStatusMs (tmWatchStatus), so that a service
//   that stops or dies while the page shows "Started" is seen there within two seconds. A service
//   whose process ended without stopping shows StoppedText: "Stopped unexpectedly" and how it
//   ended.
// Start() / Stop(): ask the service to start or stop, then Refresh.
// Running(): connected and the state reads Started.
// AfterSave(): after a save of the configuration while the service runs, restarts it: stops it,
//   then starts it once it has stopped, driven by the timer tmRestart (every kRestartPollMs) so
//   that the window keeps painting and answering, with the busy cursor meanwhile. Each wait is
//   bounded (TRestartWaits); a wait that ends without the state, or a state that cannot be read,
//   ends the restart with a text saying so. A service that does not run is left as it is. The
//   restart refreshes the page on each tick while SetPageShown(true) says the page is showing.
// Restarting() / Phase(): whether a restart is under way, and in which step.
// RestartFinished(problem): emitted when a restart ends; problem is empty when the service runs
//   again, otherwise the text to show.
// StoppedText(status): what the page says of a stopped service: "Stopped", or for a process that
//   ended without stopping (ERROR_PROCESS_ABORTED) "Stopped unexpectedly", with "(exit code N)"
//   or "(killed by signal N, SIGNAME)" when known.
// StopWaitText(mailboxes): what a stop waits for, from the activity records: "The stop waits
//   for:" and a line "<Name>: <state text>" (the state texts name the server) for each mailbox
//   still active, the first three of them and then how many more; empty when none is active.
// Window thread only.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "common/u_Accounts.h"
#include "platform/scm/scm.h"

class QTimer;

namespace kestrin {

// How long a restart after a save waits for the service to stop, and then to run again. At stop
// the service lets its workers finish a transfer in progress for up to 600 seconds; the window
// waits that long and a little more.
inline constexpr std::chrono::milliseconds kRestartStopWait{630000};
inline constexpr std::chrono::milliseconds kRestartStartWait{30000};
// How often a restart reads the service's state while it waits, and how often the page polls a
// pending state.
inline constexpr int kRestartPollMs = 100;
inline constexpr int kUpdateStatusMs = 100;
// How often the Service page reads a settled state while it shows: a service that stopped or
// died is seen within two seconds.
inline constexpr int kWatchStatusMs = 1000;

QString StoppedText(const platform::ServiceStatusProcess& status);

QString StopWaitText(const TPOP3Accounts& mailboxes);

struct TRestartWaits {
  std::chrono::milliseconds Stop = kRestartStopWait;
  std::chrono::milliseconds Start = kRestartStartWait;
};

// What the Service page shows; a missing part stays as the page shows it.
struct TServiceView {
  std::optional<QString> Status;
  int Picture = -1;  // an index of StateIcons(); -1: unchanged
  bool CanStart = false;
  bool CanStop = false;
  std::optional<QString> StopWaits;
};

class TServiceControl : public QObject {
  Q_OBJECT
 public:
  enum class TRestartPhase { Idle, Stopping, Starting };

  explicit TServiceControl(QObject* parent = nullptr, TRestartWaits waits = {});
  ~TServiceControl() override;

  void Open();
  void SetStopWaits(std::function<QString()> stop_waits) { FStopWaits = std::move(stop_waits); }
  void SetPageShown(bool shown);
  void Refresh();
  void Start();
  void Stop();
  bool Running() const;
  void AfterSave();
  bool Restarting() const { return FRestartPhase != TRestartPhase::Idle; }
  TRestartPhase Phase() const { return FRestartPhase; }

 signals:
  void Shown(const TServiceView& view);
  void RestartFinished(const QString& problem);

 private:
  void RestartTick();
  void FinishRestart(const QString& problem);

  platform::ScHandle FSCManager;
  platform::ScHandle FService;
  // Why Open found no service, when the store is why; empty otherwise.
  QString FStoreProblem;
  std::function<QString()> FStopWaits;
  bool FPageShown = false;
  TRestartWaits FWaits;
  QTimer* tmUpdateStatus;
  QTimer* tmWatchStatus;
  QTimer* tmRestart;
  TRestartPhase FRestartPhase = TRestartPhase::Idle;
  std::chrono::steady_clock::time_point FRestartDeadline;
};

}  // namespace kestrin
