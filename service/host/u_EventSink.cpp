#include "service/host/u_EventSink.h"

#include <memory>

#include "platform/eventlog/eventlog.h"

namespace kestrin {

void TEventLogSink::WriteEvent(const std::string& text, uint16_t eventType,
                               uint32_t eventId) const noexcept {
  const std::unique_ptr<platform::EventSource> source = platform::RegisterEventSource(FSource);
  if (source) source->Report(eventType, 0, eventId, text);
}

}  // namespace kestrin
