// Activity records against the real store: what the writers leave, what the readers make of it,
// and a writer and a reader in two processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "tests/support/temp_root.h"

namespace kestrin {

// Stand-ins for the protocol clients' failures: only their class names matter here.
struct EProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A second class lets the tests show that failures of different classes get separate subkeys under
// Failure, each with its own counts.
struct ESocketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

// Tests that loop over several cases on one store append the case's label to this id, so that each
// case starts from a mailbox key of its own.
constexpr char kMailbox[] = "{0A1B2C3D-0000-4000-8000-000000000001}";

// With no argument this is the mailbox's own key, without a trailing backslash; with "Success" it
// is the same path plus "\Success". It knows only kMailbox, so tests with a labelled mailbox put
// their paths together themselves.
std::string MailboxPath(const std::string& sub = "") {
  return std::string(kActivityKey) + "\\" + kMailbox + (sub.empty() ? "" : "\\" + sub);
}

class ActivityTest : public testing::TempRootTest {
 protected:
  // Reads the raw value past TActivity, so a test can see how it is stored. A missing key also
  // gives nullopt, so an expected absence says more when another value under the same key is shown
  // to exist.
  static std::optional<platform::RegValue> Stored(const std::string& path,
                                                  const std::string& name) {
    TSafeRegistry registry;
    if (!registry.OpenKeyReadOnly(path)) return std::nullopt;
    return registry.ReadValue(name);
  }
};

TEST_F(ActivityTest, AnUntouchedMailboxReadsAsNothingAndItsKeysExistAfterwards) {
  TActivity activity(kMailbox);
  // Both reads come before any write, so they show what the readers return when there is nothing
  // to read: zeros and an empty text, not an exception.
  const TActivityState state = activity.ReadState();
  EXPECT_FALSE(state.Active);
  EXPECT_EQ(state.Description, "");
  EXPECT_EQ(state.Entered, 0);
  const TActivityCounters counters = activity.ReadCounters();
  EXPECT_EQ(counters.SuccessCount, 0);
  EXPECT_EQ(counters.SuccessSize, 0);
  EXPECT_EQ(counters.SuccessLast, 0);
  EXPECT_EQ(counters.FailureCount, 0);
  EXPECT_EQ(counters.FailureLast, 0);

  // By now the mailbox has only been constructed and read, so its three keys do not depend on a
  // state or an outcome having been recorded.
  TSafeRegistry registry;
  for (const std::string& path : {MailboxPath(), MailboxPath("Success"), MailboxPath("Failure")})
    EXPECT_TRUE(registry.KeyExists(path)) << path;
}

TEST_F(ActivityTest, SetStateWritesItsThreeValuesInOrderAndReadsThemBack) {
  TActivity activity(kMailbox);
  // The stamp is taken inside SetState, so the test can only bracket it between two readings of
  // the clock. Both bounds are inclusive, because the clock need not advance between calls.
  const double before = Now();
  activity.SetState(true, "Downloading message 3 of 7");
  const double after = Now();

  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(MailboxPath()));
  // Comparing vectors checks the order as well as the names, and a fourth value under the mailbox
  // key would fail here too.
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Active", "StateDescription", "StateEntered"}));
  EXPECT_EQ(registry.ReadValue("Active")->type, REG_DWORD);
  // The text has 26 characters and is stored with its terminating NUL, which makes 27 bytes. The
  // explicit length is needed because a std::string built from the bare literal would stop before
  // the NUL.
  EXPECT_EQ(registry.ReadValue("StateDescription")->data,
            std::string("Downloading message 3 of 7\0", 27));

  const TActivityState state = activity.ReadState();
  EXPECT_TRUE(state.Active);
  EXPECT_EQ(state.Description, "Downloading message 3 of 7");
  EXPECT_GE(state.Entered, before);
  EXPECT_LE(state.Entered, after);

  activity.SetState(false, "idling");
  EXPECT_FALSE(activity.ReadState().Active);
}

TEST_F(ActivityTest, SuccessesCountMessagesAndBytesButAListingOnlyItsTime) {
  TActivity activity(kMailbox);
  // A size of -1 stands for a listing without a message. It comes first, while Count and Size do
  // not exist yet, to show that it stamps Last and does not create the other two.
  activity.RecordSuccess(-1);
  EXPECT_TRUE(Stored(MailboxPath("Success"), "Last"));
  EXPECT_FALSE(Stored(MailboxPath("Success"), "Count"));
  EXPECT_FALSE(Stored(MailboxPath("Success"), "Size"));

  for (int32_t size : {100, 200, 300}) activity.RecordSuccess(size);
  activity.RecordSuccess(-1);
  // A message of size 0 is still a message: the count goes from 3 to 4 while the size stays at 100
  // + 200 + 300 = 600. The listing just before it changes neither.
  activity.RecordSuccess(0);
  const TActivityCounters counters = activity.ReadCounters();
  EXPECT_EQ(counters.SuccessCount, 4);
  EXPECT_EQ(counters.SuccessSize, 600);
  EXPECT_GT(counters.SuccessLast, 0);
  EXPECT_EQ(counters.FailureCount, 0);
}

// The clock was set back two hours after a failure: the success that follows is stamped two
// hours before it. Which came last is the order they were recorded in, for every outcome a job
// records; a record from before the order was kept still compares its times.
TEST_F(ActivityTest, WhichOutcomeCameLastIsTheirOrderNotTheirTimes) {
  // Times are counted in days, so two hours are 2/24 of one.
  constexpr double kTwoHours = 2.0 / 24;
  const struct {
    const char* name;
    std::function<void(TActivity&)> after_failure;
    bool failing;
  } cases[] = {
      {"a listing", [](TActivity& a) { a.RecordSuccess(-1); }, false},
      {"a message", [](TActivity& a) { a.RecordSuccess(100); }, false},
      {"a forwarded message", [](TActivity& a) { a.RecordForwarded(100, "id"); }, false},
      {"nothing", [](TActivity&) {}, true},
  };
  // In the first three cases the stored times alone would call the mailbox failing, and only the
  // recorded order says otherwise. The last case records nothing after the failure, so it must
  // still be failing.
  for (const auto& c : cases) {
    TActivity activity(std::string(kMailbox) + c.name);
    activity.RecordSuccess(-1);
    activity.RecordFailure(EProtocolError("-ERR no"));
    {
      // The failure at T on the clock as it was; the clock now reads T - 2 h.
      TSafeRegistry registry;
      registry.SetLazyWrite(false);
      // RecordFailure has already made this key, so it is opened with false; the tests that
      // prepare a record on an empty store pass true.
      ASSERT_TRUE(registry.OpenKey(
          std::string(kActivityKey) + "\\" + kMailbox + c.name + "\\" + kFailureKey, false));
      // Moving the failure two hours ahead has the same effect as setting the clock back: the
      // outcome recorded next is stamped earlier than the failure. Only the time is replaced; the
      // rest of the record stays as RecordFailure left it.
      registry.WriteDateTime(kValLast, platform::Now() + kTwoHours);
      registry.CloseKey();
    }
    c.after_failure(activity);
    const TActivityCounters counters = activity.ReadCounters();
    EXPECT_EQ(MailboxFailing(counters), c.failing) << "after " << c.name;
  }
  // A record written before the last outcome was kept: the later time is the later outcome.
  TActivityCounters old;
  // Only the two times are set, so MailboxFailing has no order to go by. A success at 2.0 beats a
  // failure at 1.0, and a failure at 3.0 then beats that success.
  old.SuccessLast = 2.0;
  old.FailureLast = 1.0;
  EXPECT_FALSE(MailboxFailing(old));
  old.FailureLast = 3.0;
  EXPECT_TRUE(MailboxFailing(old));
}

TEST_F(ActivityTest, FailuresAreCountedPerClassAndExactMessage) {
  TActivity activity(kMailbox);
  // A backslash separates keys in a path but is an ordinary character in a value name. The message
  // must therefore end up as one value and not as a chain of subkeys.
  const std::string with_backslash = "cannot open C:\\Temp\\{x}.tmp";
  activity.RecordFailure(EProtocolError("-ERR mailbox locked"));
  activity.RecordFailure(EProtocolError("-ERR mailbox locked"));
  activity.RecordFailure(EProtocolError("-ERR no such message"));
  activity.RecordFailure(ESocketError(with_backslash));

  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(MailboxPath("Failure")));
  // The subkeys carry the bare class name, without the namespace the structs are declared in.
  EXPECT_EQ(registry.GetKeyNames(), (std::vector<std::string>{"EProtocolError", "ESocketError"}));
  // The Failure key itself holds only the time of the latest failure; the counts are in the class
  // subkeys, one value for each message.
  EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{"Last"});
  ASSERT_TRUE(registry.OpenKeyReadOnly(MailboxPath("Failure\\EProtocolError")));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"-ERR mailbox locked", "-ERR no such message"}));
  EXPECT_EQ(registry.ReadIntegerDef("-ERR mailbox locked", 0), 2);
  EXPECT_EQ(registry.ReadIntegerDef("-ERR no such message", 0), 1);
  ASSERT_TRUE(registry.OpenKeyReadOnly(MailboxPath("Failure\\ESocketError")));
  EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{with_backslash});

  const TActivityCounters counters = activity.ReadCounters();
  // The total is summed over classes and messages: 2 + 1 under EProtocolError and 1 under
  // ESocketError.
  EXPECT_EQ(counters.FailureCount, 4);
  EXPECT_GT(counters.FailureLast, 0);
  EXPECT_EQ(counters.SuccessCount, 0);
}

// A state or failure that quotes a server is stored with its control bytes as visible escapes;
// the same failure sent twice is counted under one name, and a text without control bytes is
// stored byte for byte.
TEST_F(ActivityTest, ControlBytesOfStatesAndFailuresAreStoredAsEscapes) {
  // The tab and the byte E9 stay as they are, while ESC, BEL, CR, DEL and the bytes 80 to 9F used
  // here turn into four visible characters, so CR becomes \x0d. The C1 text is split into several
  // literals because a \x escape takes in every hex digit after it, and "\x9b31" would be read as
  // one escape.
  const struct {
    const char* label;
    std::string text;
    std::string stored;
  } cases[] = {
      {"plain, high bytes kept", "-ERR caf\xE9 locked\t(1)", "-ERR caf\xE9 locked\t(1)"},
      {"ESC sequences", "-ERR \x1b[2J\x1b]0;title\x07", "-ERR \\x1b[2J\\x1b]0;title\\x07"},
      {"CR and DEL", "-ERR a\rb c\x7f", "-ERR a\\x0db c\\x7f"},
      {"C1 controls",
       "-ERR \x9b"
       "31m\x85",
       "-ERR \\x9b31m\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string key = std::string(kMailbox) + c.label;
    TActivity activity(key);
    activity.SetState(true, "Sending: " + c.text);
    EXPECT_EQ(activity.ReadState().Description, "Sending: " + c.stored);
    activity.RecordFailure(EProtocolError(c.text));
    activity.RecordFailure(EProtocolError(c.text));
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(std::string(kActivityKey) + "\\" + key +
                                         "\\Failure\\EProtocolError"));
    // One name after two failures shows that escaping gives the same result each time. The count
    // is then looked up by the escaped text, which is the name that was stored.
    EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{c.stored});
    EXPECT_EQ(registry.ReadIntegerDef(c.stored, 0), 2);
  }
}

// Texts that differ every time (a ticket number in a server's reply) do not make the record
// grow: it holds at most kMaxFailureTexts values, the least recent texts of the class with the
// most dropped into its "Earlier failures of this kind", and every class keeps its sum.
TEST_F(ActivityTest, TheFailureRecordKeepsItsSizeAndItsCountsWhateverTextsArrive) {
  using TFailure = std::pair<bool, std::string>;  // a socket error?, its text
  // The expected texts work out to a limit of 20 values for the whole mailbox: tickets 482 to 500
  // are 19 values, and the summary value is the twentieth. Changing kMaxFailureTexts moves the
  // ticket numbers at the edge in these cases.
  const struct {
    const char* label;
    std::vector<TFailure> failures;
    std::vector<std::string> kept;     // texts that must still be there
    std::vector<std::string> dropped;  // texts that must be gone
    int32_t socket_errors;
  } cases[] = {
      {"one flood of tickets",
       [] {
         std::vector<TFailure> failures;
         for (int n = 1; n <= 500; ++n)
           failures.push_back({false, "451 busy (ticket " + std::to_string(n) + ")"});
         return failures;
       }(),
       {"451 busy (ticket 482)", "451 busy (ticket 500)"},
       {"451 busy (ticket 1)", "451 busy (ticket 481)"},
       0},
      {"a rare kind among a flood",
       [] {
         // "refused" is the oldest text here, yet it has to survive, because the protocol class
         // holds more texts and gives up its own first. That leaves "refused", tickets 83 to 100
         // and the summary: 1 + 18 + 1 = 20 values.
         std::vector<TFailure> failures = {{true, "refused"}, {true, "refused"}};
         for (int n = 1; n <= 100; ++n)
           failures.push_back({false, "451 busy (ticket " + std::to_string(n) + ")"});
         return failures;
       }(),
       {"refused", "451 busy (ticket 83)", "451 busy (ticket 100)"},
       {"451 busy (ticket 82)"},
       2},
      {"a text that comes back stays",
       [] {
         std::vector<TFailure> failures;
         for (int n = 1; n <= 100; ++n) {
           failures.push_back({false, "451 busy (ticket " + std::to_string(n) + ")"});
           // Each repeat makes this text recent again. Only ten new tickets arrive between two
           // repeats, so it never becomes the oldest one, while tickets recorded once age and are
           // dropped.
           if (n % 10 == 0) failures.push_back({false, "-ERR mailbox locked"});
         }
         return failures;
       }(),
       {"-ERR mailbox locked", "451 busy (ticket 100)"},
       {"451 busy (ticket 1)", "451 busy (ticket 50)"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string key = std::string(kMailbox) + c.label;
    TActivity activity(key);
    for (const auto& [socket, text] : c.failures)
      socket ? activity.RecordFailure(ESocketError(text))
             : activity.RecordFailure(EProtocolError(text));

    // The record is added up from the raw store, so the limit and the sums are checked
    // independently of ReadCounters.
    TSafeRegistry registry;
    const std::string failure_key = std::string(kActivityKey) + "\\" + key + "\\Failure";
    std::size_t values = 0;
    std::map<std::string, int32_t> sums;
    std::set<std::string> texts;
    ASSERT_TRUE(registry.OpenKeyReadOnly(failure_key));
    for (const std::string& failure_class : registry.GetKeyNames()) {
      ASSERT_TRUE(registry.OpenKeyReadOnly(failure_key + "\\" + failure_class));
      // The summary value is walked like any other text. It takes up one of the allowed values,
      // and its number is part of the class's sum, which is why dropping texts loses no count.
      for (const std::string& text : registry.GetValueNames()) {
        ++values;
        sums[failure_class] += registry.ReadIntegerDef(text, 0);
        texts.insert(text);
      }
    }
    EXPECT_LE(values, kMaxFailureTexts);
    // Where no socket error was recorded there is no such subkey, and the map's operator[]
    // supplies the expected 0.
    EXPECT_EQ(sums["ESocketError"], c.socket_errors);
    // For the rare kind this is 102 failures less 2 socket errors, so 100, although most of those
    // tickets no longer have a value of their own.
    EXPECT_EQ(sums["EProtocolError"], static_cast<int32_t>(c.failures.size()) - c.socket_errors);
    EXPECT_EQ(activity.ReadCounters().FailureCount, static_cast<int32_t>(c.failures.size()));
    for (const std::string& text : c.kept) EXPECT_TRUE(texts.count(text)) << text;
    for (const std::string& text : c.dropped) EXPECT_FALSE(texts.count(text)) << text;
    // Every case sends more texts than the record can hold, so the summary must exist in each of
    // them.
    EXPECT_TRUE(texts.count(kValEarlierFailures));
  }
}

TEST_F(ActivityTest, AMessageTooLongForAValueNameIsCountedShortened) {
  TActivity activity(kMailbox);
  // The message is 20000 characters over the limit, and the second one differs only after that,
  // far beyond anything a value name can hold. The test asks that both are counted; it does not
  // look at the name they are counted under.
  const std::string message(platform::kMaxValueNameLength + 20000, 'm');
  activity.RecordFailure(EProtocolError(message));
  activity.RecordFailure(EProtocolError(message + "and a different end"));
  const TActivityCounters counters = activity.ReadCounters();
  EXPECT_EQ(counters.FailureCount, 2);
  EXPECT_GT(counters.FailureLast, 0);
}

TEST_F(ActivityTest, TheJournalKeepsIdsThatDifferOnlyInLetterCaseApart) {
  TActivity activity(kMailbox);
  // Registry value names ignore letter case, so storing these two ids as they are would make the
  // second overwrite the first.
  activity.RecordForwarded(100, "AbC");
  activity.RecordForwarded(200, "abc");
  activity.RecordForwarded(300, "x y\\z");
  EXPECT_EQ(activity.ReadJournal(), (std::set<std::string>{"AbC", "abc", "x y\\z"}));
  // A forwarded message also counts as a success, with its size: three messages, and 100 + 200 +
  // 300 = 600 bytes.
  EXPECT_EQ(activity.ReadCounters().SuccessCount, 3);
  EXPECT_EQ(activity.ReadCounters().SuccessSize, 600);
  // Forgetting an id that was never recorded has no effect and does not stop the others in the set
  // from being removed.
  activity.ForgetJournal({"abc", "not there"});
  EXPECT_EQ(activity.ReadJournal(), (std::set<std::string>{"AbC", "x y\\z"}));
}

// Held messages are kept apart from the journal, by ids whatever bytes they hold; their values
// say when and why, the server's control bytes escaped and the text bounded.
TEST_F(ActivityTest, HeldMessagesAreCountedApartFromTheJournalAndForgotten) {
  TActivity activity(kMailbox);
  activity.RecordForwarded(100, "sent");
  activity.RecordHeld("AbC", "554 5.7.1 refused \x1b[2J");
  activity.RecordHeld("abc", std::string(10 * kMaxHeldText, 'r'));
  // This id ends in a control byte and must come back unchanged. Escaping applies to the refusal
  // text, not to ids, since an altered id would no longer match its message.
  activity.RecordHeld("x y\\z\x01", "552 too large");
  EXPECT_EQ(activity.ReadHeld(), (std::set<std::string>{"AbC", "abc", "x y\\z\x01"}));
  EXPECT_EQ(activity.ReadHeldCount(), 3);
  EXPECT_EQ(activity.ReadJournal(), std::set<std::string>{"sent"});
  {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(MailboxPath("Held")));
    // Held messages use the same JournalName encoding for their value names as the journal, under
    // a different key.
    const std::string value = registry.ReadStringDef(JournalName("AbC"), "");
    // The whole value has to match: a UTC time to the second, then the refusal text. In the raw
    // string, \\x1b stands for a literal backslash followed by x1b, the escaped form of the ESC
    // byte.
    EXPECT_TRUE(std::regex_match(
        value, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: 554 5\.7\.1 refused \\x1b\[2J)")))
        << value;
    // The limit covers the entire value, the time in front included, and not just the refusal
    // text.
    EXPECT_EQ(registry.ReadStringDef(JournalName("abc"), "").size(), kMaxHeldText);
  }
  activity.ForgetHeld({"abc", "not there"});
  EXPECT_EQ(activity.ReadHeld(), (std::set<std::string>{"AbC", "x y\\z\x01"}));
  // A new object gives the reduced count, so it comes from the store and not from something the
  // first object remembers.
  EXPECT_EQ(TActivity(kMailbox).ReadHeldCount(), 2);
}

TEST_F(ActivityTest, CountersStopAtTheLargestIntegerInsteadOfTurningNegative) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* label;
    int32_t count, size, add;
    int32_t count_after, size_after;
  };
  // In the second case the sum would pass the limit by 900, so the size stops at kMax while the
  // count moves on normally from 5 to 6. The third case reaches the limit exactly in both fields,
  // and the first shows that a full count does not keep the size from growing.
  const Case cases[] = {{"count at the limit", kMax, 0, 10, kMax, 10},
                        {"size passes the limit", 5, kMax - 100, 1000, 6, kMax},
                        {"both just below", kMax - 1, kMax - 10, 10, kMax, kMax}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All the cases write to the same mailbox, so each gets a root of its own.
    testing::TempRoot fresh;
    {
      TSafeRegistry registry;
      ASSERT_TRUE(registry.OpenKey(MailboxPath("Success"), true));
      registry.WriteInteger("Count", c.count);
      registry.WriteInteger("Size", c.size);
    }
    TActivity activity(kMailbox);
    activity.RecordSuccess(c.add);
    const TActivityCounters counters = activity.ReadCounters();
    EXPECT_EQ(counters.SuccessCount, c.count_after);
    EXPECT_EQ(counters.SuccessSize, c.size_after);
  }
}

TEST_F(ActivityTest, TheFailureCountSumStopsAtTheLargestInteger) {
  {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(MailboxPath("Failure\\ESocketError"), true));
    // Each count fits by itself and only their sum goes over, so the limit has to be applied while
    // adding up and not just when a count is written.
    registry.WriteInteger("a", std::numeric_limits<int32_t>::max());
    registry.WriteInteger("b", 5);
  }
  EXPECT_EQ(TActivity(kMailbox).ReadCounters().FailureCount, std::numeric_limits<int32_t>::max());
}

TEST_F(ActivityTest, TimesOfAnyOtherFormReadAsNever) {
  // Exactly representable as a double, so the comparison below can be for equality. The "string"
  // case also has 8 bytes, seven characters and a NUL, which shows that the value's type decides
  // and not its length alone.
  double time = 45000.5;
  const struct {
    const char* label;
    uint32_t type;
    std::string data;
    double entered;
  } cases[] = {
      {"binary 8", REG_BINARY, std::string(reinterpret_cast<const char*>(&time), 8), 45000.5},
      {"binary 4", REG_BINARY, std::string(4, '\x01'), 0},
      {"binary 16", REG_BINARY, std::string(16, '\x01'), 0},
      {"binary empty", REG_BINARY, "", 0},
      {"dword", REG_DWORD, std::string(4, '\x01'), 0},
      {"string", REG_SZ, std::string("45000.5\0", 8), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      TSafeRegistry registry;
      ASSERT_TRUE(registry.OpenKey(MailboxPath(), true));
      // Each case overwrites the same value, so no time from an earlier case is left to be read by
      // mistake.
      registry.WriteValue("StateEntered", c.type, c.data);
    }
    EXPECT_EQ(TActivity(kMailbox).ReadState().Entered, c.entered);
  }
}

TEST_F(ActivityTest, StopTimeExistsOnlyAfterTheServiceStopped) {
  // A stop time is written first so that the start has one to remove; without it, the check for
  // its absence would pass even if starting removed nothing.
  WriteServiceStopTime();
  WriteServiceStartTime();
  EXPECT_TRUE(Stored(kActivityKey, "StartTime"));
  EXPECT_FALSE(Stored(kActivityKey, "StopTime"));
  WriteServiceStopTime();
  const auto stop = Stored(kActivityKey, "StopTime");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->type, REG_BINARY);
  EXPECT_EQ(stop->data.size(), 8u);
}

// The service writes a mailbox's record while the window reads it from another process.
TEST_F(ActivityTest, AWriterAndAReaderInTwoProcessesNeitherFailNorLoseACount) {
  constexpr int kSuccesses = 300;
  {
    // Create the store before forking, so both processes open the same file.
    TActivity(kMailbox).ReadCounters();
  }
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // A thread of its own, so the child never touches a connection inherited from the parent.
    int status = 0;
    std::thread([&] {
      // An exception that left the thread function would terminate the process, so a failure is
      // turned into an exit status that the parent can check.
      try {
        TActivity activity(kMailbox);
        for (int i = 0; i < kSuccesses; ++i) {
          activity.SetState(true, "Sending message " + std::to_string(i));
          activity.RecordSuccess(10);
        }
      } catch (const std::exception&) {
        status = 1;
      }
    }).join();
    // _exit ends the child without running exit handlers or static destructors, and keeps it from
    // carrying on with the test as a second copy of the parent.
    _exit(status);
  }

  int reads = 0;
  int32_t last_count = 0;
  bool went_backwards = false;
  std::string read_error;
  int status = 0;
  std::thread([&] {
    try {
      TActivity activity(kMailbox);
      // With WNOHANG, waitpid returns 0 while the writer is still running. The call that ends the
      // loop also reaps the child and fills in status.
      while (waitpid(writer, &status, WNOHANG) == 0) {
        activity.ReadState();
        const int32_t count = activity.ReadCounters().SuccessCount;
        // Only successes are being added, so a lower count than before would mean a stale or
        // half-written record was read. The |= keeps one such drop on record until the end.
        went_backwards |= count < last_count;
        last_count = count;
        ++reads;
      }
    } catch (const std::exception& error) {
      read_error = error.what();
      // An error leaves the loop before the child was reaped, so it is waited for here; otherwise
      // status would not hold the writer's result.
      waitpid(writer, &status, 0);
    }
  }).join();

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer process failed";
  EXPECT_EQ(read_error, "");
  EXPECT_FALSE(went_backwards);
  // Each counted read began after waitpid had found the writer still running, so at least one read
  // makes sure that the loop did not start too late.
  EXPECT_GT(reads, 0);
  const TActivityCounters counters = TActivity(kMailbox).ReadCounters();
  // Every one of the 300 messages of 10 bytes must be there at the end, 3000 bytes in all,
  // whatever the reader was doing meanwhile.
  EXPECT_EQ(counters.SuccessCount, kSuccesses);
  EXPECT_EQ(counters.SuccessSize, 10 * kSuccesses);
}

}  // namespace
}  // namespace kestrin
