// The run-time state of one service: the folder $KESTRIN_ROOT/run/<name>/ (0700) holding
//   status     the status record: the seven status fields, the process id and that process's
//              start time (so a reused process id is not taken for the service), replaced
//              atomically on every report (0600)
//   control    the service's control socket (see control_channel.h)
//   arguments  the start arguments, from StartService until the dispatcher takes them (0600)
// and beside it, run/<name>.exit: how the last process StartService started ended, "<pid> <wait
// status>", written by the launcher's keeper when it ended (0600); it stays when the service is
// removed, and goes when the service is started again.
//   lock       serialises starts of the service
// Those who may read the registry store may watch its services: the folders $KESTRIN_ROOT/run
// and run/<name> grant the group and others the read bits the store file grants them (with
// search), and the status record takes the read bits of its folder. Everything else stays
// private; controls are guarded by the socket's peer check in any case.
//
// RunFolder(root, name): the folder's path.
// EnsureRunFolder(root, name, readers): creates the folder and sets the modes of run/ and
//   run/<name> to 0700 plus `readers` (group and other read bits) with search; a folder of
//   another owner, or one others may change, is refused (see EnsurePrivateDirectory).
// ReadServiceRecord(folder): the record, or nothing when there is none or it is malformed.
// WriteServiceRecord(folder, record): replaces the record.
// ProcessStartTime(pid): the process's start time in clock ticks since boot; 0 when no such
//   process lives (a zombie counts as gone).
// IsProcessAlive(record), IsServiceActive(record): the record's process still runs; it runs and
//   has not reported STOPPED.
// ReadStatus(record, service_type): the status to report: no record reads as STOPPED, and so
//   does a record whose process is gone (with ERROR_PROCESS_ABORTED when it had not stopped).
// ExitStatusFile(folder): the path of the folder's exit file. ReadExitStatus(exit_file, pid): the
//   wait status (as waitpid gives it) the exit file holds for that process; nothing when it
//   holds none for it.
// WriteStartArguments / TakeStartArguments: hand the start arguments to the service process.
// RunFolderLock: an exclusive lock on the folder; Acquire waits a bounded time.
// Everything but ReadStatus raises std::system_error on a file system failure.
// Safe on any thread and in many processes at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm/scm.h"
#include "platform/scm/unique_fd.h"

namespace kestrin::platform {

struct ServiceRecord {
  ServiceStatus status;
  int pid = 0;
  uint64_t start_time = 0;
};

std::string RunFolder(const std::string& root, const std::string& name);
void EnsureRunFolder(const std::string& root, const std::string& name, mode_t readers);
std::string ControlSocketPath(const std::string& folder);

std::optional<ServiceRecord> ReadServiceRecord(const std::string& folder);
void WriteServiceRecord(const std::string& folder, const ServiceRecord& record);

uint64_t ProcessStartTime(int pid);
bool IsProcessAlive(const ServiceRecord& record);
bool IsServiceActive(const std::optional<ServiceRecord>& record);
ServiceStatus ReadStatus(const std::optional<ServiceRecord>& record, uint32_t service_type);

std::string ExitStatusFile(const std::string& folder);
std::optional<int> ReadExitStatus(const std::string& exit_file, int pid);

void WriteStartArguments(const std::string& folder, const std::vector<std::string>& args);
std::vector<std::string> TakeStartArguments(const std::string& folder);

class RunFolderLock {
 public:
  // How long a start waits for another start of the same service to finish.
  static constexpr int kWaitMs = 30000;

  // Locks the folder; false (errno set, EWOULDBLOCK on a timeout) when it cannot.
  bool Acquire(const std::string& folder);

 private:
  UniqueFd fd_;
};

}  // namespace kestrin::platform
