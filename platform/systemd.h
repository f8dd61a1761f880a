// What the platform layer asks of systemd when systemd supervises the service: whether it runs,
// the readiness and state notifications of a unit of Type=notify, the watchdog, and starting a
// unit.
//
// SystemdRuntimeFolder(): systemd's runtime folder, /run/systemd; KESTRIN_SYSTEMD_DIR names
//   another one (tests point it into a temporary folder, to stand for a running systemd).
// SystemdRuns(): systemd is the system's service manager (its runtime folder holds "system").
// Notify(state): sends one notification ("READY=1\nSTATUS=Running") to the socket systemd names
//   in NOTIFY_SOCKET, with libsystemd's sd_notify; best effort, never raises; nothing happens
//   when systemd does not supervise the process.
// WatchdogInterval(): how often the process must tell systemd it is alive (WATCHDOG=1) for the
//   unit's WatchdogSec= not to end it: a third of the watchdog's time, comfortably below the half
//   that systemd advises; zero when there is no watchdog for this process.
// NotifyWatchdog(): sends WATCHDOG=1.
// StartUnit(unit): runs `systemctl start <unit>` and waits for it; the exit status of systemctl
//   (127 when it could not be run). systemctl is looked up on PATH; it gets the environment
//   without systemd's variables for this process (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID),
//   so that it can never notify in this process's name.
// Any thread.
#pragma once

#include <chrono>
#include <string>

namespace kestrin::platform {

inline constexpr const char* kSystemdDirVariable = "KESTRIN_SYSTEMD_DIR";

std::string SystemdRuntimeFolder();
bool SystemdRuns();
void Notify(const std::string& state) noexcept;
std::chrono::microseconds WatchdogInterval() noexcept;
void NotifyWatchdog() noexcept;
int StartUnit(const std::string& unit);

}  // namespace kestrin::platform
