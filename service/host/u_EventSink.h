// Where the service's parts write their event-log entries, and the ids those entries carry.
//
// TEventSink: one call per entry. WriteEvent(text, type, id) writes the whole text as the one
//   insertion string, category 0; an entry that cannot be written is dropped, it never raises.
//   The service implements it; the transfer job, the workers and their manager take a sink
//   instead of the service, so they know nothing of the service framework.
// TEventLogSink(source): the sink that writes to the event log under `source` (the service's
//   name): every call opens and closes its own event source, so any thread may call it at any
//   time; every entry is also passed to syslog, also when the event log's own store fails.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// Ids of the entries the service writes; the top two bits give the severity.
inline constexpr uint32_t kEventIdInformation = 0x40020001;
inline constexpr uint32_t kEventIdWarning = 0x80020003;
inline constexpr uint32_t kEventIdError = 0xC0020002;
// The framework's own failures and the fatal-error hook carry no id.
inline constexpr uint32_t kEventIdNone = 0;

class TEventSink {
 public:
  virtual ~TEventSink() = default;
  virtual void WriteEvent(const std::string& text, uint16_t eventType,
                          uint32_t eventId) const noexcept = 0;
};

class TEventLogSink : public TEventSink {
 public:
  explicit TEventLogSink(std::string source) : FSource(std::move(source)) {}
  void WriteEvent(const std::string& text, uint16_t eventType,
                  uint32_t eventId) const noexcept override;

 private:
  std::string FSource;
};

}  // namespace kestrin
