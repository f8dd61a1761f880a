// What the job and worker tests share: the service's event sink, accounts pointing at
// loopback servers, and readers for what a run leaves behind (event-log entries, the activity
// record's failures, the files in the temporary folder).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Setup.h"
#include "platform/eventlog/eventlog.h"
#include "service/host/u_EventSink.h"

namespace kestrin::testing {

// The event sink of the service, writing to the event log as the service does.
inline const TEventLogSink kServiceEvents("KestrinSvc");

struct Entry {
  uint16_t type;
  uint32_t id;
  std::string text;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Entry& entry);

// Every entry of the service's source, oldest first.
std::vector<Entry> ServiceEntries();

// The mailbox "Home" (login joe, password secret) and the destination "Relay" (dest@example.org)
// it forwards to.
struct TestAccounts {
  TestAccounts(const std::string& key, const std::string& pop3_server, uint16_t pop3_port,
               const std::string& smtp_server, uint16_t smtp_port);
  TPOP3Account mailbox;
  TSMTPAccount destination;
};

// Failure\<class>\<message> = count, for one mailbox's record.
std::map<std::string, std::map<std::string, int32_t>> Failures(const std::string& key);

// The names of the files left in the service's temporary folder.
std::vector<std::string> TempFiles();

// A loopback port on which nothing listens.
uint16_t ClosedPort();

// Transfer settings with a short Timeout, so that a test that goes wrong does not wait minutes.
TTransferSettings Settings(int32_t timeout, bool verbose = false);

}  // namespace kestrin::testing
