// Which keys name one remote mailbox, and which of them the service works.
#include "service/scheduler/u_DuplicateMailboxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin {
namespace {

struct TBox {
  const char* key;
  const char* server;
  int32_t port;
  const char* login;
  bool destination = true;
};

TEST(DuplicateMailboxesTest, KeysOfOneRemoteMailboxAreFoundAndTheFirstWithADestinationIsWorked) {
  const struct {
    const char* label;
    std::vector<TBox> boxes;
    // For each remote mailbox under several keys: the key worked, then those skipped.
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {"all different",
       {{"{A}", "pop.example.net", 110, "joe"},
        {"{B}", "pop.example.net", 995, "joe"},
        {"{C}", "pop.example.net", 110, "Joe"},
        {"{D}", "pop.example.org", 110, "joe"}},
       {}},
      {"the name's letter case, a final dot",
       {{"{C}", "POP.Example.NET.", 110, "joe"},
        {"{A}", "pop.example.net", 110, "joe"},
        {"{B}", "Pop.example.net", 110, "joe"}},
       {{"{A}", "{B}", "{C}"}}},
      {"an address literal with and without brackets",
       {{"{B}", "[::1]", 110, "joe"}, {"{A}", "::1", 110, "joe"}},
       {{"{A}", "{B}"}}},
      {"the first key without a destination is not the one worked",
       {{"{A}", "pop.example.net", 110, "joe", false}, {"{B}", "pop.example.net", 110, "joe"}},
       {{"{B}", "{A}"}}},
      {"two remote mailboxes, each twice",
       {{"{D}", "b.example.net", 110, "joe"},
        {"{C}", "a.example.net", 110, "joe"},
        {"{B}", "b.example.net", 110, "joe"},
        {"{A}", "a.example.net", 110, "joe"}},
       {{"{A}", "{C}"}, {"{B}", "{D}"}}},
  };
  TSMTPAccount destination("{destination}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TPOP3Accounts mailboxes;
    for (const TBox& box : c.boxes) {
      TPOP3Account* mailbox = mailboxes.Add(TPOP3Account::Create(box.key));
      mailbox->Server = box.server;
      mailbox->Port = box.port;
      mailbox->Login = box.login;
      mailbox->Destination = box.destination ? &destination : nullptr;
    }
    std::vector<std::vector<std::string>> found;
    for (const TDuplicates& duplicates : DuplicateMailboxes(mailboxes)) {
      std::vector<std::string> keys = {duplicates.Worked->Key};
      for (const TPOP3Account* skipped : duplicates.Skipped) keys.push_back(skipped->Key);
      found.push_back(keys);
    }
    EXPECT_EQ(found, c.expected);
  }
}

}  // namespace
}  // namespace kestrin
