#include "tests/service/mail/job_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "platform/paths.h"

namespace kestrin::testing {

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{type " << entry.type << ", id 0x" << std::hex << entry.id << std::dec << ", \""
             << entry.text << "\"}";
}

std::vector<Entry> ServiceEntries() {
  platform::EventFilter filter;
  filter.source = "KestrinSvc";
  std::vector<Entry> entries;
  for (const platform::EventRecord& record : platform::ReadEvents(filter))
    entries.push_back({record.type, record.event_id, record.text});
  return entries;
}

TestAccounts::TestAccounts(const std::string& key, const std::string& pop3_server,
                           uint16_t pop3_port, const std::string& smtp_server, uint16_t smtp_port)
    : mailbox(key), destination("{destination}") {
  mailbox.Name = "Home";
  mailbox.Server = pop3_server;
  mailbox.Port = pop3_port;
  mailbox.Login = "joe";
  mailbox.Password = "secret";
  mailbox.ForwardTo = destination.Key;
  destination.Name = "Relay";
  destination.Server = smtp_server;
  destination.Port = smtp_port;
  destination.EMail = "dest@example.org";
  mailbox.Destination = &destination;
}

std::map<std::string, std::map<std::string, int32_t>> Failures(const std::string& key) {
  const std::string failure_key = std::string(kActivityKey) + "\\" + key + "\\" + kFailureKey;
  TSafeRegistry registry;
  std::map<std::string, std::map<std::string, int32_t>> failures;
  if (!registry.OpenKeyReadOnly(failure_key)) return failures;
  for (const std::string& class_name : registry.GetKeyNames()) {
    TSafeRegistry values;
    values.OpenKeyReadOnly(failure_key + "\\" + class_name);
    for (const std::string& message : values.GetValueNames())
      failures[class_name][message] = values.ReadIntegerDef(message, 0);
  }
  return failures;
}

std::vector<std::string> TempFiles() {
  std::vector<std::string> names;
  const std::filesystem::path folder = platform::KestrinRoot() + "/temp";
  std::error_code missing;
  for (const auto& item : std::filesystem::directory_iterator(folder, missing))
    names.push_back(item.path().filename().string());
  return names;
}

uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TTransferSettings Settings(int32_t timeout, bool verbose) {
  TTransferSettings settings;
  settings.Timeout = timeout;
  settings.Verbose = verbose;
  return settings;
}

}  // namespace kestrin::testing
