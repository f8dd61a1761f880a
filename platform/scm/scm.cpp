#include "platform/scm/scm.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/scm/control_channel.h"
#include "platform/scm/launcher.h"
#include "platform/scm/service_environment.h"
#include "platform/scm/service_record.h"
#include "platform/systemd.h"

extern char** environ;

namespace kestrin::platform {

struct ScHandle::State {
  enum class Kind { Manager, Service };
  Kind kind = Kind::Manager;
  uint32_t access = 0;  // the rights granted, generic rights mapped
  std::string root;     // KESTRIN_ROOT when the manager was opened
  std::string name;     // the service's name as registered (service handles)
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
};

ScHandle::ScHandle() = default;
ScHandle::~ScHandle() = default;
ScHandle::ScHandle(ScHandle&&) noexcept = default;
ScHandle& ScHandle::operator=(ScHandle&&) noexcept = default;
ScHandle::ScHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

using Kind = ScHandle::State::Kind;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kDeleteFlag = "DeleteFlag";
// The systemd unit that supervises the service, recorded by the process it runs.
constexpr const char* kSystemdUnitValue = "SystemdUnit";
// The longest service name: it names a registry key and a folder.
constexpr std::size_t kMaxServiceNameLength = 256;

constexpr uint32_t kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Rights that only read; any other right is a change and needs write access to the store.
constexpr uint32_t kManagerReadRights =
    READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr uint32_t kServiceReadRights = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                        SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE;

struct GenericMapping {
  uint32_t read, write, execute, all;
};

constexpr GenericMapping kManagerMapping{
    kManagerReadRights & ~SC_MANAGER_CONNECT,
    READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK,
    SC_MANAGER_ALL_ACCESS,
};
constexpr GenericMapping kServiceMapping{
    kServiceReadRights,
    READ_CONTROL | SERVICE_CHANGE_CONFIG,
    READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
        SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS,
};

uint32_t MapRights(uint32_t access, const GenericMapping& mapping) {
  uint32_t mapped = access & ~kGenericRights;
  if (access & GENERIC_READ) mapped |= mapping.read;
  if (access & GENERIC_WRITE) mapped |= mapping.write;
  if (access & GENERIC_EXECUTE) mapped |= mapping.execute;
  if (access & GENERIC_ALL) mapped |= mapping.all;
  return mapped;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

ScHandle FailHandle(uint32_t code) {
  SetLastError(code);
  return ScHandle();
}

// Whether the permission bits of `path` let the caller write it. Only the first class that
// names the caller counts (owner, then group, then others), as the kernel decides.
bool BitsAllowWriting(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const uid_t user = geteuid();
  if (user == 0) return true;
  if (st.st_uid == user) return (st.st_mode & S_IWUSR) != 0;
  bool member = st.st_gid == getegid();
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0 && getgroups(count, groups.data()) == count)
    member = member || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// Whether the caller may read (R_OK) or change (W_OK) the store: the store file, or before it
// exists the nearest folder that would hold it. A store on a file system mounted read-only
// still belongs to whoever its permission bits name: such a caller may stop its service, and a
// write it attempts fails where it is made.
bool StoreAllows(int mode) {
  std::filesystem::path path = RegistryFile();
  std::error_code error;
  while (!std::filesystem::exists(path, error) && path.has_relative_path())
    path = path.parent_path();
  if (std::filesystem::is_directory(path, error)) mode |= X_OK;
  if (access(path.c_str(), mode) == 0) return true;
  if (errno != EROFS || (mode & W_OK) == 0) return false;
  return access(path.c_str(), mode & ~W_OK) == 0 && BitsAllowWriting(path);
}

// The group and other read bits of the store file: who may read the store may watch services.
mode_t StoreReaders() {
  struct stat st {};
  return stat(RegistryFile().c_str(), &st) == 0 ? st.st_mode & (S_IRGRP | S_IROTH) : 0;
}

bool IsValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name == "." || name == "..")
    return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string ServiceKey(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The failure's words as a sentence of the error's detail: capital first, full stop last.
std::string Sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text + ".";
}

// Fails with `code` for an operation the store did not answer as it should; when the store
// itself is why, the error says so in its detail: a damaged store is ERROR_FILE_CORRUPT, one
// that cannot be read ERROR_DISK_FULL or ERROR_GEN_FAILURE, and a missing one keeps `code`.
bool FailForStore(uint32_t code) {
  const std::optional<StoreFault> fault = FindStoreFault();
  if (!fault) return Fail(code);
  switch (fault->kind) {
    case StoreFault::Kind::Damaged:
      SetLastError(ERROR_FILE_CORRUPT, Sentence(fault->text));
      return false;
    case StoreFault::Kind::Unreadable:
      SetLastError(fault->disk_full ? ERROR_DISK_FULL : ERROR_GEN_FAILURE, Sentence(fault->text));
      return false;
    case StoreFault::Kind::Missing:
      break;
  }
  std::string text = SystemErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  SetLastError(code, Sentence(text + ": " + fault->text));
  return false;
}

// The name of a registered service as it was registered, or nothing.
std::optional<std::string> RegisteredName(const std::string& name) {
  Registry registry;
  if (!registry.OpenKeyReadOnly(kServicesKey)) return std::nullopt;
  for (const std::string& key : registry.GetKeyNames())
    if (SameName(key, name)) return key;
  return std::nullopt;
}

uint32_t ReadDword(Registry& registry, const std::string& name, uint32_t fallback) {
  const std::optional<int32_t> value = registry.ReadInteger(name);
  return value ? static_cast<uint32_t>(*value) : fallback;
}

std::string ReadText(Registry& registry, const std::string& name) {
  const std::optional<RegValue> value = registry.ReadValue(name);
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return "";
  std::string text = value->data;
  const std::string::size_type nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// The status record of a service; raises std::system_error when it cannot be read.
std::optional<ServiceRecord> Record(const ScHandle::State& service) {
  return ReadServiceRecord(RunFolder(service.root, service.name));
}

void RemoveService(const std::string& root, const std::string& name) {
  Registry registry;
  registry.SetLazyWrite(false);
  registry.DeleteKey(ServiceKey(name));
  std::error_code ignored;
  std::filesystem::remove_all(RunFolder(root, name), ignored);
}

// A service marked for removal is removed once its process is gone. True when it was removed
// now or is gone already; false when it is still there (marked and running, or not marked).
bool FinishPendingRemoval(const std::string& root, const std::string& name) {
  Registry registry;
  if (!registry.OpenKeyReadOnly(ServiceKey(name))) return true;
  if (ReadDword(registry, kDeleteFlag, 0) == 0) return false;
  registry.CloseKey();
  std::optional<ServiceRecord> record;
  try {
    record = ReadServiceRecord(RunFolder(root, name));
  } catch (const std::system_error&) {
    return false;
  }
  // Not before the process has ended: until then it may still write into its run folder.
  if (record && IsProcessAlive(*record)) return false;
  RemoveService(root, name);
  return true;
}

// A service whose process runs, found by its run folder alone: whatever happened to its
// registration in the store, a running service can be watched and stopped.
struct RunningService {
  std::string name;  // as its run folder spells it
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
};

std::optional<RunningService> FindRunningService(const std::string& root, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/run", error)) {
    const std::string folder = entry.path().filename().string();
    if (!SameName(folder, name)) continue;
    try {
      const std::optional<ServiceRecord> record = ReadServiceRecord(entry.path().string());
      if (IsServiceActive(record)) return RunningService{folder, record->status.service_type};
    } catch (const std::system_error&) {
    }
  }
  return std::nullopt;
}

// The handle's state when it is of the kind wanted and holds `right`; else null with 6 or 5.
const ScHandle::State* Granted(const ScHandle& handle, Kind kind, uint32_t right) {
  const ScHandle::State* state = handle.state();
  if (!state || state->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((state->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return state;
}

const ScHandle::State* ServiceState(const ScHandle& handle, uint32_t right) {
  return Granted(handle, Kind::Service, right);
}

const ScHandle::State* ManagerState(const ScHandle& handle, uint32_t right) {
  return Granted(handle, Kind::Manager, right);
}

// "ImagePath" names the program, in double quotes when its path holds a space. An unquoted path
// is taken whole, never split at a space, so no shorter path can stand in for it.
std::string ProgramOf(const std::string& image_path) {
  if (image_path.size() < 2 || image_path.front() != '"') return image_path;
  const std::string::size_type close = image_path.find('"', 1);
  return image_path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

// The service process's environment: ours, plus what its dispatcher needs to find its service.
std::vector<std::string> ServiceEnvironment(const std::string& root, const std::string& name) {
  std::vector<std::string> environment;
  const std::string root_entry = std::string(kRootVariable) + "=";
  const std::string name_entry = std::string(kServiceNameVariable) + "=";
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind(root_entry, 0) == 0 || text.rfind(name_entry, 0) == 0) continue;
    environment.push_back(text);
  }
  environment.push_back(root_entry + root);
  environment.push_back(name_entry + name);
  return environment;
}

uint32_t ControlRight(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return IsUserDefinedControl(control) ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

}  // namespace

ScHandle OpenSCManager(uint32_t desired_access) {
  const uint32_t access = MapRights(desired_access, kManagerMapping) | SC_MANAGER_CONNECT;
  if (!StoreAllows(R_OK)) return FailHandle(ERROR_ACCESS_DENIED);
  if ((access & ~kManagerReadRights) != 0 && !StoreAllows(W_OK))
    return FailHandle(ERROR_ACCESS_DENIED);
  auto state = std::make_unique<ScHandle::State>();
  state->kind = Kind::Manager;
  state->access = access;
  // Absolute, because the service process starts in "/" and finds its files through it.
  state->root = std::filesystem::absolute(KestrinRoot()).string();
  SetLastError(ERROR_SUCCESS);
  return ScHandle(std::move(state));
}

ScHandle OpenService(const ScHandle& manager, const std::string& service_name,
                     uint32_t desired_access) {
  const ScHandle::State* scm = ManagerState(manager, SC_MANAGER_CONNECT);
  if (!scm) return ScHandle();
  if (!IsValidName(service_name)) return FailHandle(ERROR_INVALID_NAME);
  const uint32_t access = MapRights(desired_access, kServiceMapping);
  if ((access & ~kServiceReadRights) != 0 && !StoreAllows(W_OK))
    return FailHandle(ERROR_ACCESS_DENIED);
  auto state = std::make_unique<ScHandle::State>();
  state->kind = Kind::Service;
  state->access = access;
  state->root = scm->root;
  const std::optional<std::string> name = RegisteredName(service_name);
  Registry registry;
  if (name && !FinishPendingRemoval(scm->root, *name) &&
      registry.OpenKeyReadOnly(ServiceKey(*name))) {
    state->name = *name;
    state->service_type = ReadDword(registry, "Type", SERVICE_WIN32_OWN_PROCESS);
  } else if (const std::optional<RunningService> running =
                 FindRunningService(scm->root, service_name)) {
    // Its registration is lost, not its process: the handle reaches the process through the
    // run folder, and what needs the registration fails naming the store.
    state->name = running->name;
    state->service_type = running->service_type;
  } else {
    FailForStore(ERROR_SERVICE_DOES_NOT_EXIST);
    return ScHandle();
  }
  SetLastError(ERROR_SUCCESS);
  return ScHandle(std::move(state));
}

ScHandle CreateService(const ScHandle& manager, const std::string& service_name,
                       const std::string& display_name, uint32_t desired_access,
                       uint32_t service_type, uint32_t start_type, uint32_t error_control,
                       const std::string& binary_path_name) {
  const ScHandle::State* scm = ManagerState(manager, SC_MANAGER_CREATE_SERVICE);
  if (!scm) return ScHandle();
  if (!IsValidName(service_name)) return FailHandle(ERROR_INVALID_NAME);
  if ((service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS ||
      start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED ||
      error_control > SERVICE_ERROR_CRITICAL || binary_path_name.empty())
    return FailHandle(ERROR_INVALID_PARAMETER);
  if (const std::optional<std::string> existing = RegisteredName(service_name)) {
    if (!FinishPendingRemoval(scm->root, *existing)) {
      Registry registry;
      registry.OpenKeyReadOnly(ServiceKey(*existing));
      return FailHandle(ReadDword(registry, kDeleteFlag, 0) != 0 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                 : ERROR_SERVICE_EXISTS);
    }
  }
  try {
    Registry registry;
    registry.SetLazyWrite(false);
    if (!registry.OpenKey(ServiceKey(service_name), true)) {
      FailForStore(ERROR_GEN_FAILURE);
      return ScHandle();
    }
    registry.WriteInteger("Type", static_cast<int32_t>(service_type));
    registry.WriteInteger("Start", static_cast<int32_t>(start_type));
    registry.WriteInteger("ErrorControl", static_cast<int32_t>(error_control));
    registry.WriteExpandString("ImagePath", binary_path_name);
    registry.WriteString("DisplayName", display_name.empty() ? service_name : display_name);
    registry.WriteString("ObjectName", kLocalSystemAccount);
  } catch (const ERegistryException&) {
    FailForStore(ERROR_GEN_FAILURE);
    return ScHandle();
  }
  // Whatever an earlier service of this name left behind is not this service's state.
  std::error_code ignored;
  std::filesystem::remove_all(RunFolder(scm->root, service_name), ignored);
  auto state = std::make_unique<ScHandle::State>();
  state->kind = Kind::Service;
  state->access = MapRights(desired_access, kServiceMapping);
  state->root = scm->root;
  state->name = service_name;
  state->service_type = service_type;
  SetLastError(ERROR_SUCCESS);
  return ScHandle(std::move(state));
}

bool DeleteService(const ScHandle& service) {
  const ScHandle::State* state = ServiceState(service, DELETE);
  if (!state) return false;
  Registry registry;
  registry.SetLazyWrite(false);
  if (!registry.OpenKey(ServiceKey(state->name), false))
    return FailForStore(ERROR_SERVICE_DOES_NOT_EXIST);
  if (ReadDword(registry, kDeleteFlag, 0) != 0) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  try {
    if (IsServiceActive(Record(*state))) {
      // A running service is removed once it has stopped (see FinishPendingRemoval).
      registry.WriteInteger(kDeleteFlag, 1);
      return true;
    }
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  } catch (const ERegistryException&) {
    return Fail(ERROR_GEN_FAILURE);
  }
  registry.CloseKey();
  RemoveService(state->root, state->name);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Reads what a start needs from the service's registration: the program, and the systemd unit
// that supervises the service, if any. False (last error set) when it may not start.
bool ReadStartSettings(const std::string& name, std::string& program, std::string& unit) {
  Registry registry;
  if (!registry.OpenKeyReadOnly(ServiceKey(name)))
    return FailForStore(ERROR_SERVICE_DOES_NOT_EXIST);
  if (ReadDword(registry, kDeleteFlag, 0) != 0) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (ReadDword(registry, "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
    return Fail(ERROR_SERVICE_DISABLED);
  program = ProgramOf(ReadText(registry, "ImagePath"));
  unit = ReadText(registry, kSystemdUnitValue);
  return true;
}

namespace {

// Takes the run folder's lock, refuses a service that is running, and leaves the start
// arguments for the process that is about to start; false (last error set) on a refusal.
bool ClaimStart(RunFolderLock& lock, const std::string& folder,
                const std::vector<std::string>& args) {
  if (!lock.Acquire(folder))
    return Fail(errno == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : ErrorFromErrno(errno));
  if (IsServiceActive(ReadServiceRecord(folder))) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  WriteStartArguments(folder, args);
  return true;
}

}  // namespace

bool StartService(const ScHandle& service, const std::vector<std::string>& args) {
  const ScHandle::State* state = ServiceState(service, SERVICE_START);
  if (!state) return false;
  std::string program, unit;
  if (!ReadStartSettings(state->name, program, unit)) return false;
  const std::string folder = RunFolder(state->root, state->name);
  try {
    EnsureRunFolder(state->root, state->name, StoreReaders());
    if (!unit.empty() && SystemdRuns()) {
      // systemd runs the program; a process of our own would be one it does not supervise.
      {
        RunFolderLock lock;
        if (!ClaimStart(lock, folder, args)) return false;
      }
      if (StartUnit(unit) != 0) {
        TakeStartArguments(folder);
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
      }
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    RunFolderLock lock;
    if (!ClaimStart(lock, folder, args)) return false;
    DetachedLaunch launch;
    ServiceRecord record;
    record.status.service_type = state->service_type;
    record.status.current_state = SERVICE_START_PENDING;
    // How an earlier process ended is no longer news once another starts.
    unlink(ExitStatusFile(folder).c_str());
    record.pid =
        launch.Spawn(program, ServiceEnvironment(state->root, state->name), ExitStatusFile(folder));
    record.start_time = ProcessStartTime(record.pid);
    WriteServiceRecord(folder, record);
    if (const int error = launch.Release(); error != 0) {
      const uint32_t code =
          error == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ErrorFromErrno(error);
      ServiceRecord stopped;
      stopped.status.service_type = state->service_type;
      stopped.status.current_state = SERVICE_STOPPED;
      stopped.status.win32_exit_code = code;
      WriteServiceRecord(folder, stopped);
      TakeStartArguments(folder);
      return Fail(code);
    }
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool AdoptServiceProcess(const ScHandle& service, const std::string& systemd_unit) {
  const ScHandle::State* state = ServiceState(service, SERVICE_START);
  if (!state) return false;
  std::string program, unit;
  if (!ReadStartSettings(state->name, program, unit)) return false;
  const std::string folder = RunFolder(state->root, state->name);
  try {
    EnsureRunFolder(state->root, state->name, StoreReaders());
    RunFolderLock lock;
    if (!lock.Acquire(folder))
      return Fail(errno == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : ErrorFromErrno(errno));
    if (IsServiceActive(ReadServiceRecord(folder))) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (systemd_unit != unit) {
      Registry registry;
      registry.SetLazyWrite(false);
      if (!registry.OpenKey(ServiceKey(state->name), false))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
      if (systemd_unit.empty())
        registry.DeleteValue(kSystemdUnitValue);
      else
        registry.WriteString(kSystemdUnitValue, systemd_unit);
    }
    ServiceRecord record;
    record.status.service_type = state->service_type;
    record.status.current_state = SERVICE_START_PENDING;
    record.pid = getpid();
    record.start_time = ProcessStartTime(record.pid);
    WriteServiceRecord(folder, record);
  } catch (const ERegistryException&) {
    return Fail(ERROR_ACCESS_DENIED);
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  setenv(kServiceNameVariable, state->name.c_str(), 1);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ControlService(const ScHandle& service, uint32_t control, ServiceStatus& status) {
  const uint32_t right = ControlRight(control);
  if (right == 0) return Fail(ERROR_INVALID_PARAMETER);
  const ScHandle::State* state = ServiceState(service, right);
  if (!state) return false;
  try {
    std::optional<ServiceRecord> record = Record(*state);
    status = ReadStatus(record, state->service_type);
    if (!IsServiceActive(record)) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    ServiceStatus answered = status;
    const uint32_t error =
        SendControl(ControlSocketPath(RunFolder(state->root, state->name)), control, answered);
    if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      // Nobody listens: the process has just ended, or its dispatcher has not yet connected.
      record = Record(*state);
      status = ReadStatus(record, state->service_type);
      return Fail(IsServiceActive(record) ? error : ERROR_SERVICE_NOT_ACTIVE);
    }
    if (error != ERROR_SERVICE_REQUEST_TIMEOUT && error != ERROR_ACCESS_DENIED) status = answered;
    if (error != ERROR_SUCCESS) return Fail(error);
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryServiceStatusEx(const ScHandle& service, ServiceStatusProcess& status) {
  const ScHandle::State* state = ServiceState(service, SERVICE_QUERY_STATUS);
  if (!state) return false;
  try {
    const std::optional<ServiceRecord> record = Record(*state);
    status.status = ReadStatus(record, state->service_type);
    status.process_id = IsServiceActive(record) ? record->pid : 0;
    status.exit_status.reset();
    if (record && status.status.win32_exit_code == ERROR_PROCESS_ABORTED)
      status.exit_status =
          ReadExitStatus(ExitStatusFile(RunFolder(state->root, state->name)), record->pid);
  } catch (const std::system_error& error) {
    return Fail(ErrorFromErrno(error.code().value()));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryServiceStatus(const ScHandle& service, ServiceStatus& status) {
  ServiceStatusProcess full;
  if (!QueryServiceStatusEx(service, full)) return false;
  status = full.status;
  return true;
}

bool QueryServiceConfig(const ScHandle& service, ServiceConfig& config) {
  const ScHandle::State* state = ServiceState(service, SERVICE_QUERY_CONFIG);
  if (!state) return false;
  Registry registry;
  if (!registry.OpenKeyReadOnly(ServiceKey(state->name)))
    return FailForStore(ERROR_SERVICE_DOES_NOT_EXIST);
  config.service_name = state->name;
  config.display_name = ReadText(registry, "DisplayName");
  config.service_type = ReadDword(registry, "Type", SERVICE_WIN32_OWN_PROCESS);
  config.start_type = ReadDword(registry, "Start", SERVICE_DEMAND_START);
  config.error_control = ReadDword(registry, "ErrorControl", SERVICE_ERROR_NORMAL);
  config.binary_path_name = ReadText(registry, "ImagePath");
  config.account_name = ReadText(registry, "ObjectName");
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool EnumServicesStatus(const ScHandle& manager, std::vector<EnumServiceStatus>& services) {
  const ScHandle::State* scm = ManagerState(manager, SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return false;
  services.clear();
  Registry registry;
  if (!registry.OpenKeyReadOnly(kServicesKey)) {
    // No services, unless the store cannot be read: a damaged one is named.
    const std::optional<StoreFault> fault = FindStoreFault();
    if (fault && fault->kind != StoreFault::Kind::Missing) return FailForStore(ERROR_FILE_CORRUPT);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  const std::vector<std::string> names = registry.GetKeyNames();
  for (const std::string& name : names) {
    if (FinishPendingRemoval(scm->root, name) || !registry.OpenKeyReadOnly(ServiceKey(name)))
      continue;
    EnumServiceStatus entry;
    entry.service_name = name;
    entry.display_name = ReadText(registry, "DisplayName");
    const uint32_t type = ReadDword(registry, "Type", SERVICE_WIN32_OWN_PROCESS);
    try {
      entry.status = ReadStatus(ReadServiceRecord(RunFolder(scm->root, name)), type);
    } catch (const std::system_error& error) {
      return Fail(ErrorFromErrno(error.code().value()));
    }
    services.push_back(std::move(entry));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CloseServiceHandle(ScHandle& handle) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  handle = ScHandle();
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace kestrin::platform
