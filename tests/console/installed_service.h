// The real service program KestrinSvc installed in the test's KESTRIN_ROOT with its own /install
// command, and stopped (if it runs) when the object goes: no test leaves a service behind.
// TStoreWriteLock holds the store's write lock while it lives: a starting service cannot write
// its start time, so it stays START_PENDING, and a stopping one stays in its first stop step,
// until the lock goes. Readers go on reading.
#pragma once

#include <sqlite3.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

namespace kestrin::testing {

class TInstalledService {
 public:
  // How long a test waits for the service to reach a state before it gives up.
  static constexpr std::chrono::seconds kStateWait{30};

  TInstalledService() {
    QProcess install;
    install.start(KESTRIN_SERVICE_PROGRAM, {"/install"});
    if (!install.waitForFinished(30000) || install.exitCode() != 0)
      throw std::runtime_error("KestrinSvc /install failed");
    manager_ = platform::OpenSCManager(platform::SC_MANAGER_ALL_ACCESS);
    service_ = platform::OpenService(manager_, "KestrinSvc", platform::SERVICE_ALL_ACCESS);
    if (!service_) throw std::runtime_error("the installed service cannot be opened");
  }
  ~TInstalledService() {
    platform::ServiceStatus status;
    if (platform::QueryServiceStatus(service_, status) &&
        status.current_state != platform::SERVICE_STOPPED) {
      platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, status);
      WaitFor(platform::SERVICE_STOPPED);
    }
  }
  TInstalledService(const TInstalledService&) = delete;
  TInstalledService& operator=(const TInstalledService&) = delete;

  uint32_t State() const {
    platform::ServiceStatus status;
    return platform::QueryServiceStatus(service_, status) ? status.current_state : 0;
  }
  bool WaitFor(uint32_t state) const {
    const auto deadline = std::chrono::steady_clock::now() + kStateWait;
    while (State() != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool Start() const {
    return platform::StartService(service_, {}) && WaitFor(platform::SERVICE_RUNNING);
  }
  // The "StartTime" the service wrote when it last started; 0 when none.
  static double StartTime() {
    TSafeRegistry registry;
    if (!registry.OpenKeyReadOnly(kActivityKey)) return 0;
    return registry.ReadDateTimeDef(kValStartTime, 0);
  }

 private:
  platform::ScHandle manager_;
  platform::ScHandle service_;
};

class TStoreWriteLock {
 public:
  TStoreWriteLock() {
    if (sqlite3_open(platform::RegistryFile().c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      qFatal("the store's write lock cannot be taken");
  }
  ~TStoreWriteLock() { Release(); }
  TStoreWriteLock(const TStoreWriteLock&) = delete;
  TStoreWriteLock& operator=(const TStoreWriteLock&) = delete;
  void Release() {
    if (db_) sqlite3_close_v2(db_);  // closing rolls the open transaction back
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kestrin::testing
