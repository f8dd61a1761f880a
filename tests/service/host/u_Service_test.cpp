// The service object's fields and its event-log entries, against a real store.
#include "service/host/u_Service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "service/host/u_events.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using platform::EVENTLOG_ERROR_TYPE;
using platform::EVENTLOG_INFORMATION_TYPE;
using platform::EVENTLOG_WARNING_TYPE;
using testing::TempRootTest;

// The smallest service: one that has nothing to run.
class TIdleService : public TService {
 public:
  using TService::TService;
  void ServiceExecute() override {}
};

class ServiceTest : public TempRootTest {
 protected:
  TIdleService service{"KestrinSvc", "Kestrin", 2, false};
};

TEST_F(ServiceTest, KeepsWhatItWasCreatedWith) {
  EXPECT_EQ(service.ServiceName, "KestrinSvc");
  EXPECT_EQ(service.DisplayName, "Kestrin");
  EXPECT_EQ(service.StartType, 2);
  EXPECT_FALSE(service.Interactive);
  const TIdleService other("Other", "Other Display", 3, true);
  EXPECT_EQ(other.ServiceName, "Other");
  EXPECT_EQ(other.DisplayName, "Other Display");
  EXPECT_EQ(other.StartType, 3);
  EXPECT_TRUE(other.Interactive);
}

TEST_F(ServiceTest, LogEventWritesOneEntryInEitherForm) {
  const struct {
    bool as_string;
    std::string text;
    uint16_t type;
    uint16_t category;
    uint32_t id;
    std::string stored;
  } cases[] = {
      {true, "Kestrin service started.", EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation,
       "Kestrin service started."},
      {false, "Kestrin service stopped.", EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation,
       "Kestrin service stopped."},
      {true, "Error during idling: -ERR", EVENTLOG_WARNING_TYPE, 0, kEventIdWarning,
       "Error during idling: -ERR"},
      {false, "Error during idling: boom", EVENTLOG_ERROR_TYPE, 0, kEventIdError,
       "Error during idling: boom"},
      {false, "SetServiceStatus", EVENTLOG_ERROR_TYPE, 5, kEventIdNone, "SetServiceStatus"},
      {true, "", EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation, ""},
      // The string form hands its characters on as a NUL-terminated text.
      {true, std::string("before\0after", 12), EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation,
       "before"},
  };
  for (const auto& c : cases) {
    if (c.as_string)
      service.LogEvent(c.text, c.type, c.category, c.id);
    else
      service.LogEvent(c.text.c_str(), c.type, c.category, c.id);
  }
  const auto entries = platform::ReadEvents();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].source, "KestrinSvc");
    EXPECT_EQ(entries[i].text, cases[i].stored);
    EXPECT_EQ(entries[i].type, cases[i].type);
    EXPECT_EQ(entries[i].category, cases[i].category);
    EXPECT_EQ(entries[i].event_id, cases[i].id);
  }
}

TEST_F(ServiceTest, AnEntryThatCannotBeWrittenIsLostAndTheCallerCarriesOn) {
  const std::string dir = root();
  std::ofstream(dir + "/file") << "x";
  setenv("KESTRIN_ROOT", (dir + "/file").c_str(), 1);
  service.LogEvent(std::string("lost as string"), EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  service.LogEvent("lost as text", EVENTLOG_ERROR_TYPE, 0, kEventIdNone);
  setenv("KESTRIN_ROOT", dir.c_str(), 1);
  service.LogEvent("kept", EVENTLOG_INFORMATION_TYPE, 0, kEventIdInformation);
  const auto entries = platform::ReadEvents();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "kept");
}

TEST_F(ServiceTest, LogEventFromManyThreadsAtOnceKeepsEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        service.LogEvent(std::to_string(t) + "." + std::to_string(i), EVENTLOG_INFORMATION_TYPE, 0,
                         kEventIdInformation);
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> texts;
  for (const auto& entry : platform::ReadEvents()) texts.insert(entry.text);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kestrin
