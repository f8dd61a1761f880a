// TSetup against the real store: the settings' defaults, the first save, the links between
// mailboxes and destinations.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "common/u_SetupMerge.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

class SetupTest : public testing::TempRootTest {
 protected:
  static void StoreSetting(const std::string& name, uint32_t type, const std::string& data) {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kSetupKey, true)) << registry.LastError();
    registry.WriteValue(name, type, data);
  }
};

std::string Dword(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST_F(SetupTest, WithNoSetupKeyLoadGivesTheDefaultsAndEmptyLists) {
  TSetup setup;
  EXPECT_EQ(setup.Interval, 0);
  EXPECT_EQ(setup.MaxThreads, 0);
  setup.Load();
  EXPECT_EQ(setup.Interval, 1);
  EXPECT_EQ(setup.MaxThreads, 10);
  EXPECT_FALSE(setup.Verbose);
  EXPECT_EQ(setup.Timeout, 300);
  EXPECT_EQ(setup.MaxMessageSize, 256);
  EXPECT_EQ(setup.POP3Accounts.Count(), 0);
  EXPECT_EQ(setup.SMTPAccounts.Count(), 0);
}

TEST_F(SetupTest, TheTransferSettingsTakeTimeoutAndSizeWithTheirDefaultsWhenNotPositive) {
  struct Case {
    const char* label;
    int32_t timeout, megabytes;
    int32_t timeout_read;
    int64_t bytes_read;
  };
  const Case cases[] = {{"set", 20, 8, 20, 8 << 20},
                        {"zero", 0, 0, 300, int64_t{256} << 20},
                        {"negative", -5, -1, 300, int64_t{256} << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempRoot fresh;
    StoreSetting("Timeout", REG_DWORD, Dword(c.timeout));
    StoreSetting("MaxMessageSize", REG_DWORD, Dword(c.megabytes));
    StoreSetting("Verbose", REG_DWORD, Dword(1));
    TSetup setup;
    setup.Load();
    const TTransferSettings settings = setup.Transfer();
    EXPECT_EQ(settings.Timeout, c.timeout_read);
    EXPECT_EQ(settings.MaxMessageSize, c.bytes_read);
    EXPECT_TRUE(settings.Verbose);
  }
}

// MaxPerHost: 4 when missing or not positive, else as stored.
TEST_F(SetupTest, MaxPerHostReadsAsStoredOrFourWhenNotPositive) {
  const std::pair<std::optional<int32_t>, int32_t> cases[] = {
      {std::nullopt, 4}, {0, 4}, {-3, 4}, {1, 1}, {12, 12}};
  for (const auto& [stored, read] : cases) {
    SCOPED_TRACE(stored ? std::to_string(*stored) : "missing");
    testing::TempRoot fresh;
    if (stored) StoreSetting("MaxPerHost", REG_DWORD, Dword(*stored));
    TSetup setup;
    setup.Load();
    EXPECT_EQ(setup.MaxPerHost, read);
  }
}

TEST_F(SetupTest, SettingsOfTheWrongTypeReadAsTheirDefaults) {
  struct Case {
    const char* label;
    const char* name;
    uint32_t type;
    std::string data;
    int32_t interval, max_threads;
    bool verbose;
  };
  const Case cases[] = {
      {"interval as digits", "Interval", REG_SZ, std::string("5\0", 2), 1, 10, false},
      {"interval zero is kept", "Interval", REG_DWORD, Dword(0), 0, 10, false},
      {"interval 1440", "Interval", REG_DWORD, Dword(1440), 1440, 10, false},
      {"interval as binary", "Interval", REG_BINARY, std::string(8, '\0'), 1, 10, false},
      {"max threads 3", "MaxThreads", REG_DWORD, Dword(3), 1, 3, false},
      {"verbose any nonzero", "Verbose", REG_DWORD, Dword(-7), 1, 10, true},
      {"verbose as text", "Verbose", REG_SZ, std::string("1\0", 2), 1, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempRoot fresh;
    StoreSetting(c.name, c.type, c.data);
    TSetup setup;
    setup.Load();
    EXPECT_EQ(setup.Interval, c.interval);
    EXPECT_EQ(setup.MaxThreads, c.max_threads);
    EXPECT_EQ(setup.Verbose, c.verbose);
  }
}

TEST_F(SetupTest, TheFirstSaveWritesEverySettingAsLoaded) {
  StoreSetting("Interval", REG_DWORD, Dword(15));
  TSetup setup;
  setup.Load();
  setup.Save();

  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(kSetupKey));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Interval", "MaxThreads", "Verbose"}));
  const std::pair<const char*, int32_t> expected[] = {
      {"Interval", 15}, {"MaxThreads", 10}, {"Verbose", 0}};
  for (const auto& [name, number] : expected) {
    const auto value = registry.ReadValue(name);
    ASSERT_TRUE(value) << name;
    EXPECT_EQ(value->type, REG_DWORD) << name;
    EXPECT_EQ(value->data, Dword(number)) << name;
  }
}

TEST_F(SetupTest, LoadLinksEachMailboxToItsDestinationByKeyWhateverItsLetterCase) {
  {
    TSetup setup;
    TSMTPAccount* destination = setup.SMTPAccounts.Add(TSMTPAccount::Create("{Dest-A}"));
    destination->Server = "smtp";
    destination->EMail = "to@example.net";
    struct Mailbox {
      const char* key;
      const char* forward_to;
    };
    for (const Mailbox m : {Mailbox{"{exact}", "{Dest-A}"}, Mailbox{"{other-case}", "{dest-a}"},
                            Mailbox{"{unknown}", "{Dest-B}"}}) {
      TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create(m.key));
      mailbox->Server = "pop";
      mailbox->Login = "user";
      mailbox->Password = "pass";
      mailbox->ForwardTo = m.forward_to;
    }
    setup.Save();
  }
  TSetup setup;
  setup.Load();
  ASSERT_EQ(setup.POP3Accounts.Count(), 3);
  const auto* destination = setup.SMTPAccounts.FindByKey("{Dest-A}");
  ASSERT_NE(destination, nullptr);
  struct Expect {
    const char* key;
    bool linked;
  };
  for (const Expect e :
       {Expect{"{exact}", true}, Expect{"{other-case}", true}, Expect{"{unknown}", false}}) {
    const TPOP3Account* mailbox = setup.POP3Accounts.FindByKey(e.key);
    ASSERT_NE(mailbox, nullptr) << e.key;
    EXPECT_EQ(mailbox->Destination, e.linked ? destination : nullptr) << e.key;
    EXPECT_EQ(mailbox->Disabled, !e.linked) << e.key;
  }

  // The next save stores the flag that loading set.
  setup.Save();
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(std::string(kPOP3AccountsKey) + "\\{unknown}"));
  EXPECT_TRUE(registry.ReadBoolDef("Disabled", false));
  for (const char* linked : {"\\{exact}", "\\{other-case}"}) {
    ASSERT_TRUE(registry.OpenKeyReadOnly(std::string(kPOP3AccountsKey) + linked));
    EXPECT_FALSE(registry.ReadBoolDef("Disabled", true)) << linked;
  }
}

TEST_F(SetupTest, LinkAccountsDropsALinkToADestinationNoLongerListed) {
  TSetup setup;
  setup.SMTPAccounts.Add(TSMTPAccount::Create("{d}"));
  TPOP3Account* mailbox = setup.POP3Accounts.Add(TPOP3Account::Create("{m}"));
  mailbox->ForwardTo = "{d}";
  setup.LinkAccounts();
  EXPECT_EQ(mailbox->Destination, setup.SMTPAccounts.Items(0));
  EXPECT_FALSE(mailbox->Disabled);

  setup.SMTPAccounts.Delete(0);
  setup.LinkAccounts();
  EXPECT_EQ(mailbox->Destination, nullptr);
  EXPECT_TRUE(mailbox->Disabled);
}

TEST_F(SetupTest, ADeletedMailboxLosesItsJournalAndKeepsItsRecord) {
  TSetup setup;
  setup.POP3Accounts.Add(TPOP3Account::Create("{Kept}"));
  setup.POP3Accounts.Add(TPOP3Account::Create("{Gone}"));
  setup.Save();
  TActivity("{kept}").RecordForwarded(10, "id-1");  // keys ignore letter case
  TActivity("{Gone}").RecordForwarded(20, "id-2");
  // And the messages each left on its server.
  TActivity("{kept}").RecordKept(30, "id-3", 1000);
  TActivity("{Gone}").RecordKept(40, "id-4", 2000);
  setup.POP3Accounts.Delete(1);
  setup.Save();
  EXPECT_EQ(TActivity("{Kept}").ReadJournal(), std::set<std::string>{"id-1"});
  EXPECT_TRUE(TActivity("{Gone}").ReadJournal().empty());
  EXPECT_EQ(TActivity("{Kept}").ReadKept(), (std::map<std::string, std::int64_t>{{"id-3", 1000}}));
  EXPECT_TRUE(TActivity("{Gone}").ReadKept().empty());
  EXPECT_EQ(TActivity("{Gone}").ReadCounters().SuccessCount, 2);
}

TEST_F(SetupTest, ADeletedMailboxLosesItsHeldMessages) {
  TSetup setup;
  setup.POP3Accounts.Add(TPOP3Account::Create("{Kept}"));
  setup.POP3Accounts.Add(TPOP3Account::Create("{Gone}"));
  setup.Save();
  TActivity("{kept}").RecordHeld("id-1", "554 refused");
  TActivity("{Gone}").RecordHeld("id-2", "554 refused");
  setup.POP3Accounts.Delete(1);
  setup.Save();
  EXPECT_EQ(TActivity("{Kept}").ReadHeld(), std::set<std::string>{"id-1"});
  EXPECT_TRUE(TActivity("{Gone}").ReadHeld().empty());
}

// The merge of a save sees what becomes of a mailbox's refused messages: a change made only in
// the store survives the save, one made only by the saver goes in, and two different ones are a
// conflict that names them.
TEST_F(SetupTest, TheMergeSeesHoldRefusedAndNoticeAddress) {
  struct Case {
    const char* label;
    bool hold_here;
    std::string address_here;
    bool hold_there;
    std::string address_there;
    bool merged_hold;
    std::string merged_address;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"the store's change", false, "", true, "pm@example.org", true, "pm@example.org", {}},
      {"the saver's change", true, "", false, "", true, "", {}},
      {"both",
       true,
       "",
       false,
       "pm@example.org",
       true,
       "",
       {"Messages refused for good: here \"hold and notify\", in the store \"keep trying\"",
        "Notice address: here \"\", in the store \"pm@example.org\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto setup = [](bool hold, const std::string& address) {
      auto made = std::make_unique<TSetup>();
      TPOP3Account* mailbox = made->POP3Accounts.Add(TPOP3Account::Create("{M1}"));
      mailbox->HoldRefused = hold;
      mailbox->NoticeAddress = address;
      return made;
    };
    const auto base = setup(false, "");
    const auto mine = setup(c.hold_here, c.address_here);
    const auto theirs = setup(c.hold_there, c.address_there);
    TSetup result;
    std::vector<std::string> differences;
    ASSERT_TRUE(MergeSetup(
        *base, *mine, *theirs,
        [&](const TMergeConflict& conflict) {
          differences = conflict.Differences;
          return TMergeChoice::Window;
        },
        result));
    EXPECT_EQ(differences, c.differences);
    const TPOP3Account* merged = result.POP3Accounts.FindByKey("{M1}");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->HoldRefused, c.merged_hold);
    EXPECT_EQ(merged->NoticeAddress, c.merged_address);
  }
  TPOP3Account was("{M1}");
  TPOP3Account now("{M1}");
  now.HoldRefused = true;
  now.NoticeAddress = "pm@example.org";
  EXPECT_EQ(
      DescribeChanges(was, now),
      (std::vector<std::string>{"Messages refused for good: \"keep trying\" -> \"hold and notify\"",
                                "Notice address: \"\" -> \"pm@example.org\""}));
}

TEST_F(SetupTest, ADeletedMailboxLosesItsRoutedRecord) {
  TSetup setup;
  setup.POP3Accounts.Add(TPOP3Account::Create("{Kept}"));
  setup.POP3Accounts.Add(TPOP3Account::Create("{Gone}"));
  setup.Save();
  TActivity("{kept}").RecordRouted("id-1", {"{D1}"});
  TActivity("{Gone}").RecordRouted("id-2", {"{D1}", "{D2}"});
  EXPECT_EQ(TActivity("{Gone}").ReadRouted(),
            (std::map<std::string, std::vector<std::string>>{{"id-2", {"{D1}", "{D2}"}}}));
  setup.POP3Accounts.Delete(1);
  setup.Save();
  EXPECT_EQ(TActivity("{Kept}").ReadRouted().size(), 1u);
  EXPECT_TRUE(TActivity("{Gone}").ReadRouted().empty());
}

// The merge of a save sees a mailbox's routing: a change of the table made only in the store
// survives the save, one made only by the saver goes in, and two different ones are a conflict
// that names them.
TEST_F(SetupTest, TheMergeSeesTheRouting) {
  const TRouting none;
  TRouting alice;
  alice.ByRecipient = true;
  alice.Routes = {{"alice@example.org", "{D1}", false}};
  TRouting team = alice;
  team.Routes = {{"@team.example", "{D2}", true}};
  struct Case {
    const char* label;
    TRouting here, there, merged;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"the store's change", none, alice, alice, {}},
      {"the saver's change", team, none, team, {}},
      {"both",
       team,
       alice,
       team,
       {"Routes: here \"@team.example -> {D2} (rewrite)\", in the store \"alice@example.org -> "
        "{D1}\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto setup = [](const TRouting& routing) {
      auto made = std::make_unique<TSetup>();
      made->POP3Accounts.Add(TPOP3Account::Create("{M1}"))->Routing = routing;
      return made;
    };
    const auto base = setup(none);
    const auto mine = setup(c.here);
    const auto theirs = setup(c.there);
    TSetup result;
    std::vector<std::string> differences;
    ASSERT_TRUE(MergeSetup(
        *base, *mine, *theirs,
        [&](const TMergeConflict& conflict) {
          differences = conflict.Differences;
          return TMergeChoice::Window;
        },
        result));
    EXPECT_EQ(differences, c.differences);
    const TPOP3Account* merged = result.POP3Accounts.FindByKey("{M1}");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->Routing, c.merged);
  }
  TPOP3Account was("{M1}");
  TPOP3Account now("{M1}");
  now.Routing = alice;
  now.Routing.FromToCc = true;
  EXPECT_EQ(DescribeChanges(was, now),
            (std::vector<std::string>{"Route by recipient: \"no\" -> \"yes\"",
                                      "To and Cc: \"no\" -> \"yes\"",
                                      "Routes: \"none\" -> \"alice@example.org -> {D1}\""}));
  TPOP3Account copy("");
  copy.Assign(now);
  EXPECT_EQ(copy.Routing, now.Routing);
}

TEST_F(SetupTest, AFailedWriteStopsTheSaveWithItsMessage) {
  // A key name longer than the store allows cannot be created, so the account's first write fails.
  TSetup setup;
  setup.SMTPAccounts.Add(TSMTPAccount::Create(std::string(300, 'k')));
  try {
    setup.Save();
    FAIL() << "the save did not raise";
  } catch (const platform::ERegistryException& error) {
    EXPECT_STREQ(error.what(), "Failed to set data for 'Server'");
  }
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(kSetupKey));
  EXPECT_EQ(registry.ReadIntegerDef("Interval", -1), 0);
}

}  // namespace
}  // namespace kestrin
