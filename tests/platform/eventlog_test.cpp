// The event log and its viewer against a real store in a private temporary root.
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/control_text.h"
#include "platform/sqlite_db.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

using testing::TempRootTest;

class EventLogTest : public TempRootTest {};

std::vector<std::string> Texts(const std::vector<EventRecord>& records) {
  std::vector<std::string> texts;
  for (const EventRecord& r : records) texts.push_back(r.text);
  return texts;
}

TEST_F(EventLogTest, StoresEveryFieldExactlyInWritingOrder) {
  struct Entry {
    std::string source;
    uint16_t type;
    uint16_t category;
    uint32_t id;
    std::string text;
  };
  const std::vector<Entry> entries = {
      {"KestrinSvc", EVENTLOG_INFORMATION_TYPE, 0, 0x40020001, "Kestrin service started."},
      {"KestrinSvc", EVENTLOG_WARNING_TYPE, 0, 0x80020003, "Error during idling: -ERR no"},
      {"KestrinSvc", EVENTLOG_ERROR_TYPE, 0, 0xC0020002, "Error during x: y"},
      {"Other Source", EVENTLOG_ERROR_TYPE, 7, 0,
       "Exception E in module m at 0000ABCD.\nline two."},
      {"KestrinSvc", 16, 65535, 0xFFFFFFFF, ""},
      {"KestrinSvc", EVENTLOG_INFORMATION_TYPE, 0, 1, "caf\xE9 \xA0\xFF tab\tend"},
  };
  const auto before = std::chrono::system_clock::now();
  for (const Entry& e : entries) {
    auto source = RegisterEventSource(e.source);
    ASSERT_TRUE(source) << "cannot open the log for " << e.source;
    EXPECT_TRUE(source->Report(e.type, e.category, e.id, e.text));
  }
  const auto after = std::chrono::system_clock::now();

  const std::vector<EventRecord> stored = ReadEvents();
  ASSERT_EQ(stored.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(stored[i].source, entries[i].source);
    EXPECT_EQ(stored[i].type, entries[i].type);
    EXPECT_EQ(stored[i].category, entries[i].category);
    EXPECT_EQ(stored[i].event_id, entries[i].id);
    EXPECT_EQ(stored[i].text, entries[i].text);
    EXPECT_GE(stored[i].time, std::chrono::floor<std::chrono::microseconds>(before));
    EXPECT_LE(stored[i].time, after);
    if (i > 0) {
      EXPECT_GT(stored[i].record, stored[i - 1].record);
    }
  }

  struct stat st {};
  ASSERT_EQ(stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(EventLogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, ReaderFiltersBySourceTypeIdAndTime) {
  const struct {
    const char* source;
    uint16_t type;
    uint32_t id;
    const char* text;
  } entries[] = {
      {"KestrinSvc", EVENTLOG_INFORMATION_TYPE, 0x40020001, "a"},
      {"kestrinsvc", EVENTLOG_WARNING_TYPE, 0x80020003, "b"},
      {"Other", EVENTLOG_ERROR_TYPE, 0, "c"},
      {"KestrinSvc", EVENTLOG_ERROR_TYPE, 0xC0020002, "d"},
  };
  for (const auto& e : entries)
    ASSERT_TRUE(RegisterEventSource(e.source)->Report(e.type, 0, e.id, e.text));
  const EventTime first = ReadEvents().front().time;
  const EventTime last = ReadEvents().back().time;

  const auto source = [](const char* name) {
    EventFilter f;
    f.source = name;
    return f;
  };
  const auto type = [](uint16_t value) {
    EventFilter f;
    f.type = value;
    return f;
  };
  const auto id = [](uint32_t value) {
    EventFilter f;
    f.event_id = value;
    return f;
  };
  const auto since = [](EventTime time) {
    EventFilter f;
    f.since = time;
    return f;
  };
  EventFilter source_and_type = source("kestrinSvc");
  source_and_type.type = EVENTLOG_ERROR_TYPE;

  const std::vector<std::tuple<const char*, EventFilter, std::vector<std::string>>> cases = {
      {"none", EventFilter(), {"a", "b", "c", "d"}},
      {"source in any case", source("KESTRINSVC"), {"a", "b", "d"}},
      {"type", type(EVENTLOG_ERROR_TYPE), {"c", "d"}},
      {"id", id(0), {"c"}},
      {"source and type", source_and_type, {"d"}},
      {"since the first", since(first), {"a", "b", "c", "d"}},
      {"since after the last", since(last + std::chrono::microseconds(1)), {}},
      {"no such source", source("Nobody"), {}},
  };
  for (const auto& [name, filter, texts] : cases)
    EXPECT_EQ(Texts(ReadEvents(filter)), texts) << name;
}

TEST_F(EventLogTest, ReadingALogThatWasNeverWrittenFindsNothingAndCreatesNothing) {
  EXPECT_TRUE(ReadEvents().empty());
  struct stat st {};
  EXPECT_NE(stat(EventLogFile().c_str(), &st), 0);
}

// Writes `count` entries from each of `threads` threads, each entry through a source of its own,
// the way the service writes; true when every write was stored.
bool WriteConcurrently(const std::string& tag, int threads, int count) {
  std::vector<std::thread> workers;
  std::vector<char> ok(threads, 1);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        auto source = RegisterEventSource("KestrinSvc");
        const std::string text = tag + "/" + std::to_string(t) + "/" + std::to_string(i);
        if (!source || !source->Report(EVENTLOG_INFORMATION_TYPE, 0, 0x40020001, text)) ok[t] = 0;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (char good : ok)
    if (!good) return false;
  return true;
}

TEST_F(EventLogTest, ManyThreadsInTwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kCount = 60;
  // The store does not exist yet: both processes also race to create it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(WriteConcurrently("child", kThreads, kCount) ? 0 : 1);
  const bool parent_ok = WriteConcurrently("parent", kThreads, kCount);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write in the child was lost";
  ASSERT_TRUE(parent_ok) << "a write in the parent was lost";

  std::multiset<std::string> stored;
  for (const EventRecord& r : ReadEvents()) stored.insert(r.text);
  EXPECT_EQ(stored.size(), 2u * kThreads * kCount);
  for (const char* tag : {"parent", "child"})
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kCount; ++i) {
        const std::string text =
            std::string(tag) + "/" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_EQ(stored.count(text), 1u) << text;
      }
}

TEST_F(EventLogTest, AStoreThatCannotBeWrittenLosesTheEntryWithoutAWord) {
  const struct {
    const char* name;
    // Prepares the place under the test's root and returns the KESTRIN_ROOT to use.
    std::function<std::string(const std::string&)> prepare;
  } cases[] = {
      {"root is a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/file") << "x";
         return dir + "/file";
       }},
      {"root lies below a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/file") << "x";
         return dir + "/file/kestrin";
       }},
      {"log file is a folder",
       [](const std::string& dir) {
         mkdir((dir + "/r").c_str(), 0700);
         mkdir((dir + "/r/eventlog.db").c_str(), 0700);
         return dir + "/r";
       }},
      {"log file is not a database",
       [](const std::string& dir) {
         mkdir((dir + "/g").c_str(), 0700);
         std::ofstream(dir + "/g/eventlog.db") << std::string(4096, 'g');
         return dir + "/g";
       }},
  };
  const std::string dir = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = c.prepare(dir);
    setenv("KESTRIN_ROOT", place.c_str(), 1);
    bool stored = true;
    EXPECT_NO_THROW({
      auto source = RegisterEventSource("KestrinSvc");
      stored = source && source->Report(EVENTLOG_ERROR_TYPE, 0, 0, "lost");
    });
    EXPECT_FALSE(stored);
    setenv("KESTRIN_ROOT", dir.c_str(), 1);
  }
  EXPECT_TRUE(ReadEvents().empty());
}

// A server's text in an entry: its control bytes are stored, and passed to syslog, as "\xHH"; a
// text without them is stored byte for byte.
TEST_F(EventLogTest, ControlBytesAreStoredAsVisibleEscapes) {
  const struct {
    const char* label;
    std::string text;
    std::string stored;
  } cases[] = {
      {"plain", "-ERR mailbox locked", "-ERR mailbox locked"},
      {"tab, line feed and high bytes stay", "a\tb\nc \xA0\xE9\xFF", "a\tb\nc \xA0\xE9\xFF"},
      {"ESC sequence", "-ERR \x1b[2J\x1b]0;owned\x07", "-ERR \\x1b[2J\\x1b]0;owned\\x07"},
      {"CR, NUL, DEL", std::string("a\rb\0c\x7f", 6), "a\\x0db\\x00c\\x7f"},
      {"C1 bytes",
       "\x80x\x9b"
       "1m\x9f\xA0",
       "\\x80x\\x9b1m\\x9f\xA0"},
      {"every C0 byte but tab and line feed", std::string("\x01\x08\x0b\x0c\x1f"),
       "\\x01\\x08\\x0b\\x0c\\x1f"},
      {"an escape already written stays", "\\x1b and \\", "\\x1b and \\"},
  };
  auto source = RegisterEventSource("KestrinSvc");
  ASSERT_TRUE(source);
  for (const auto& c : cases) EXPECT_TRUE(source->Report(EVENTLOG_ERROR_TYPE, 0, 1, c.text));
  const std::vector<EventRecord> stored = ReadEvents();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].text, cases[i].stored) << cases[i].label;
    EXPECT_EQ(EscapeControls(cases[i].text), cases[i].stored) << cases[i].label;
    EXPECT_EQ(EscapeControls(cases[i].stored), cases[i].stored) << cases[i].label << " again";
  }
  for (int byte = 0; byte < 256; ++byte) {
    const std::string shown = EscapeControls(std::string(1, static_cast<char>(byte)));
    const bool control =
        byte < 0x20 ? byte != '\t' && byte != '\n' : byte == 0x7f || (byte >= 0x80 && byte <= 0x9f);
    EXPECT_EQ(shown.size(), control ? 4u : 1u) << "byte " << byte;
    EXPECT_EQ(IsControlByte(static_cast<unsigned char>(byte)), control) << "byte " << byte;
  }
}

// The viewer, run as an administrator would run it.
class EventLogViewerTest : public TempRootTest {
 protected:
  struct Result {
    int exit_code;
    std::string out;
  };

  static Result RunViewer(const std::string& args) {
    const std::string command = std::string(KESTRIN_EVENTLOG_TOOL) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  static void Write(const char* source, uint16_t type, uint32_t id, const std::string& text) {
    auto log = RegisterEventSource(source);
    ASSERT_TRUE(log && log->Report(type, 0, id, text));
  }

  // Moves an entry back to a local time, as if it had been written then.
  static void Age(const std::string& text, int year, int month, int day, int hour, int minute,
                  int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    SqliteDb db(EventLogFile());
    SqliteStmt update(db, "UPDATE events SET time_us = ? WHERE text = ?");
    update.BindInt(1, static_cast<int64_t>(std::mktime(&tm)) * 1000000).BindBlob(2, text).Done();
  }
};

TEST_F(EventLogViewerTest, ListsOldestFirstAndFilters) {
  Write("KestrinSvc", EVENTLOG_INFORMATION_TYPE, 0x40020001, "Kestrin service started.");
  Write("kestrinsvc", EVENTLOG_WARNING_TYPE, 0x80020003, "Error during idling: -ERR no");
  Write("Other", EVENTLOG_ERROR_TYPE, 0, "first line\nsecond line");
  Write("KestrinSvc", EVENTLOG_ERROR_TYPE, 0xC0020002, "Error during x: y");
  Age("Kestrin service started.", 2020, 1, 2, 3, 4, 5);
  Age("first line\nsecond line", 2021, 6, 7, 8, 9, 10);

  const Result exact = RunViewer("--id 0");
  EXPECT_EQ(exact.exit_code, 0);
  EXPECT_EQ(exact.out,
            "2021-06-07 08:09:10  Error  Other  0x00000000  0  first line\n    second line\n");

  const Result all = RunViewer("");
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(
      all.out.substr(0, all.out.find('\n') + 1),
      "2020-01-02 03:04:05  Information  KestrinSvc  0x40020001  0  Kestrin service started.\n");

  const struct {
    const char* args;
    std::vector<std::string> ends;  // how each listed entry's first line ends, in order
  } cases[] = {
      {"", {"started.", "-ERR no", "first line", "x: y"}},
      {"--source KESTRINSVC", {"started.", "-ERR no", "x: y"}},
      {"--type warning", {"-ERR no"}},
      {"--type ERROR", {"first line", "x: y"}},
      {"--type 4", {"started."}},
      {"--id 0xC0020002", {"x: y"}},
      {"--id 1073872897", {"started."}},
      {"--since 2020-01-03", {"-ERR no", "first line", "x: y"}},
      {"--since '2021-06-07 08:09:11'", {"-ERR no", "x: y"}},
      {"--since '2021-06-07 08:09'", {"-ERR no", "first line", "x: y"}},
      {"--source kestrinsvc --type error --since 2020-01-01", {"x: y"}},
      {"--source Nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = RunViewer(c.args);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> firsts;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      if (r.out.compare(start, 4, "    ") != 0) firsts.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(firsts.size(), c.ends.size()) << r.out;
    for (std::size_t i = 0; i < firsts.size(); ++i)
      EXPECT_TRUE(firsts[i].ends_with(c.ends[i])) << firsts[i];
  }
}

// Entries an older version stored with their control bytes as they came are listed with those
// bytes escaped; so are those written now, whose bytes the writer escaped.
TEST_F(EventLogViewerTest, ShowsControlBytesOfEveryEntryAsEscapes) {
  const struct {
    std::string stored;
    const char* listed;  // the text as the line ends
  } cases[] = {
      {"plain -ERR no", "plain -ERR no"},
      {"-ERR \x1b[31mred\x1b[0m", "-ERR \\x1b[31mred\\x1b[0m"},
      {std::string("cut\rover\0nul\x7f\x9b", 14), "cut\\x0dover\\x00nul\\x7f\\x9b"},
  };
  Write("KestrinSvc", EVENTLOG_ERROR_TYPE, 1, "written now \x1b[2J");
  {
    SqliteDb db(EventLogFile());
    for (const auto& c : cases) {
      SqliteStmt insert(db,
                        "INSERT INTO events(time_us, source, type, category, event_id, text) "
                        "VALUES(0, 'KestrinSvc', 1, 0, 2, ?)");
      insert.BindBlob(1, c.stored).Done();
    }
  }
  const Result now = RunViewer("--id 1");
  EXPECT_EQ(now.out.substr(now.out.find("  0  ") + 5), "written now \\x1b[2J\n");
  const Result old = RunViewer("--id 2");
  ASSERT_EQ(old.exit_code, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = old.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(old.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), std::size(cases)) << old.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_EQ(line.substr(line.find("  0  ") + 5), cases[i].listed);
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
      return IsControlByte(static_cast<unsigned char>(c));
    })) << line;
  }
}

TEST_F(EventLogViewerTest, AnswersHelpRejectsBadArgumentsAndReadsAMissingLogAsEmpty) {
  const Result help = RunViewer("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrin-eventlog")) << help.out;

  for (const char* bad : {"--type bogus", "--id 0x1FFFFFFFF", "--id -1", "--since yesterday",
                          "--colour", "--source"}) {
    const Result r = RunViewer(bad);
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }

  const Result empty = RunViewer("");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  struct stat st {};
  EXPECT_NE(stat(EventLogFile().c_str(), &st), 0);
}

}  // namespace
}  // namespace kestrin::platform
