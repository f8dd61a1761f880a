// What the platform layer asks of systemd when systemd supervises the service: whether it runs,
// the readiness and state notifications of a unit of Type=notify, and starting a unit.
//
// SystemdRuntimeFolder(): systemd's runtime folder, /run/systemd; KESTRIN_SYSTEMD_DIR names
//   another one (tests point it into a temporary folder with stand-in sockets).
// SystemdRuns(): systemd is the system's service manager (its runtime folder holds "system").
// TakeNotifySocket(): the socket named by NOTIFY_SOCKET ("@" for the abstract namespace), or
//   "" when there is none; removes the variable so the process's children do not notify for it.
// Notify(socket, state): sends one notification ("READY=1\nSTATUS=Running") as a datagram;
//   best effort, never raises; nothing happens for an empty socket name.
// StartUnit(unit): runs `systemctl start <unit>` and waits for it; the exit status of systemctl
//   (127 when it could not be run). systemctl is looked up on PATH.
// Any thread.
#pragma once

#include <string>

namespace kestrin::platform {

inline constexpr const char* kSystemdDirVariable = "KESTRIN_SYSTEMD_DIR";

std::string SystemdRuntimeFolder();
bool SystemdRuns();
std::string TakeNotifySocket();
void Notify(const std::string& socket, const std::string& state) noexcept;
int StartUnit(const std::string& unit);

}  // namespace kestrin::platform
