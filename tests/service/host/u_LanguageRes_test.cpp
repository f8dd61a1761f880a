// The service's message texts and the agent text.
#include "service/host/u_LanguageRes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/u_Product.h"

namespace kestrin {
namespace {

TEST(LanguageResTest, TableHoldsEveryTextExactlyInItsOrder) {
  const struct {
    unsigned id;
    const char* text;
  } expected[] = {
      {65356, "Kestrin service started."},
      {65357, "Kestrin service stopped."},
      {65358, "Successfull login to mailbox %s on %s."},
      {65359, "Successfull logout from mailbox %s on %s."},
      {65328, "Mailbox '%s' on %s contains %d message(s)."},
      {65329, "Mailbox '%s' on %s is empty."},
      {65330, "Transfered message #%d (sender: %s) from mailbox '%s' on %s to %s."},
      {65331, "Deleted message #%d (sender: %s) from maiblox '%s' on %s."},
      {65332, "Transfered %d message(s) from mailbox '%s' on %s to %s."},
      {65333, "Error during %s: %s"},
      {65334, "inactivity"},
      {65335, "idling"},
      {65336, "logging-in to '%s' on %s"},
      {65337, "getting headers from '%s' on %s"},
      {65338, "downloading message (%d of %d) from '%s' on %s"},
      {65339, "sending message (%d of %d) to %s using %s"},
      {65340, "deleting message (%d of %d) from '%s' on %s"},
      {65341, "logging-out from '%s' on %s"},
      {65342, "unknown state"},
      {65343, "Deleted message #%d from mailbox '%s' on %s: it was forwarded before."},
      {65344, "Message #%d from mailbox '%s' on %s goes with the null sender: %s."},
      {65345,
       "%s refused the sender %s of message #%d from mailbox '%s' on %s for good; it goes "
       "again with the null sender."},
      {65346, "Mailbox '%s' on %s port %d could not be reached: %s"},
      {65347, "Destination '%s' on %s port %d of mailbox '%s' could not be reached: %s"},
      {65348, "Mailbox '%s' on %s port %d forwards to a destination that no longer exists."},
      {65349,
       "Mailboxes %s are one remote mailbox (login '%s' on %s port %d): only '%s' is "
       "worked."},
      {65350, "getting an access token for '%s' from %s"},
      {65370,
       "Held message #%d (sender: %s) from mailbox '%s' on %s: %s. It stays on the server and "
       "is not tried again; a notice went to %s."},
      {65371,
       "Message #%d from mailbox '%s' on %s can never go (%s), but it cannot be held: the "
       "server gives no unique ids (UIDL) to remember it by, so it is tried again at every "
       "pass."},
      {65372,
       "The notice of message #%d from mailbox '%s' on %s could not go to %s (%s); the message is "
       "not held and is tried again at the next pass."},
      {65373,
       "Message #%d from mailbox '%s' on %s was accepted by %s but not by all its "
       "destinations; its server gives no unique ids to remember that by, so the next pass "
       "sends it to every one of them again."},
      {65374, "Kept message #%d (sender: %s) on mailbox '%s' on %s."},
      {65375,
       "Mailbox '%s' on %s cannot leave messages on the server: the server gives no unique ids "
       "(UIDL), so each message is deleted once forwarded."},
      {65376,
       "Mailbox '%s' on %s: the server gave no unique id for %d message(s); they stay on the "
       "server untouched, since they may be messages forwarded before."},
  };
  ASSERT_EQ(StringTable.size(), std::size(expected));
  for (std::size_t i = 0; i < StringTable.size(); ++i) {
    EXPECT_EQ(StringTable[i].Id, expected[i].id) << "position " << i;
    EXPECT_STREQ(StringTable[i].Text, expected[i].text) << "position " << i;
    EXPECT_EQ(LoadResString(expected[i].id), expected[i].text);
  }
  EXPECT_EQ(LoadResString(65351), "");
  EXPECT_EQ(LoadResString(0), "");

  // The names the other units use point at the right texts.
  EXPECT_EQ(LoadResString(kMsgServiceStarted), "Kestrin service started.");
  EXPECT_EQ(LoadResString(kMsgErrorDuring), "Error during %s: %s");
  EXPECT_EQ(LoadResString(kMsgStateUnknown), "unknown state");
  EXPECT_EQ(LoadResString(kMsgMailboxTransfered),
            "Transfered %d message(s) from mailbox '%s' on %s to %s.");
}

TEST(LanguageResTest, FillsPlaceholdersInOrder) {
  const std::string login = "joe";
  EXPECT_EQ(FmtLoadStr(kMsgMailboxContains, login, "pop.example.net", 3),
            "Mailbox 'joe' on pop.example.net contains 3 message(s).");
  EXPECT_EQ(FmtLoadStr(kMsgStateSending, 1, 1, "a@b.example", "smtp.example.net"),
            "sending message (1 of 1) to a@b.example using smtp.example.net");
  EXPECT_EQ(
      FmtLoadStr(kMsgErrorDuring, FmtLoadStr(kMsgStateLoggingIn, "joe", "pop"), "-ERR 100% wrong"),
      "Error during logging-in to 'joe' on pop: -ERR 100% wrong");
  EXPECT_EQ(FmtLoadStr(kMsgMessageTransfered, -1, "", "joe", "pop", "x@y"),
            "Transfered message #-1 (sender: ) from mailbox 'joe' on pop to x@y.");
  EXPECT_EQ(FmtLoadStr(kMsgServiceStopped), "Kestrin service stopped.");
  EXPECT_EQ(FormatText("100%% of %s", {std::string_view("it")}), "100% of it");
}

TEST(LanguageResTest, ArgumentsThatDoNotMatchThePlaceholdersRaise) {
  EXPECT_THROW(FmtLoadStr(kMsgMailboxContains, "joe", "pop", "three"), std::invalid_argument);
  EXPECT_THROW(FmtLoadStr(kMsgMailboxContains, "joe", "pop"), std::invalid_argument);
  EXPECT_THROW(FmtLoadStr(kMsgMailboxEmpty, "joe", "pop", 1), std::invalid_argument);
  EXPECT_THROW(FmtLoadStr(kMsgMailboxEmpty, 7, "pop"), std::invalid_argument);
  EXPECT_THROW(FormatText("ends in %", {}), std::invalid_argument);
}

TEST(VersionTest, AgentText) { EXPECT_STREQ(kAgentText, "Orvanta Kestrin/4.0"); }

}  // namespace
}  // namespace kestrin
