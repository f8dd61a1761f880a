// kestrinctl's save by the window's merge rule: a change made in the store by another program
// while a command ran survives the command's save; a change of the same account in both places
// is refused, nothing written.
#include <gtest/gtest.h>

#include "common/u_Setup.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStore.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

class CtlStoreTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TSetup setup;
    TSMTPAccount& local = *setup.SMTPAccounts.Add(TSMTPAccount::Create("{D1}"));
    local.Name = "Local";
    local.Server = "127.0.0.1";
    local.EMail = "j@example.org";
    for (const char* name : {"Home", "Work"}) {
      TPOP3Account& mailbox =
          *setup.POP3Accounts.Add(TPOP3Account::Create(std::string("{") + name + "}"));
      mailbox.Name = name;
      mailbox.Server = "pop.example.org";
      mailbox.Login = "joe";
      mailbox.Password = "pw";
      mailbox.ForwardTo = "{D1}";
    }
    setup.Interval = 1;
    setup.Save();
  }
  // Another program's change, written while a command holds what it read.
  static void ChangeInStore(const char* mailbox, int port) {
    TSetup setup;
    setup.Load();
    FindMailbox(setup, mailbox)->Port = port;
    setup.Save();
  }
  static int StoredPort(const char* mailbox) {
    TSetup setup;
    setup.Load();
    return FindMailbox(setup, mailbox)->Port;
  }
};

TEST_F(CtlStoreTest, AChangeMadeMeanwhileElsewhereSurvivesTheSave) {
  TCtlStore store;
  FindMailbox(store.Edit(), "Home")->Port = 995;
  ChangeInStore("Work", 1110);
  store.Save();
  EXPECT_EQ(StoredPort("Home"), 995);
  EXPECT_EQ(StoredPort("Work"), 1110) << "the other program's change stays";
}

TEST_F(CtlStoreTest, TheSameAccountChangedInBothPlacesIsRefusedAndNothingWritten) {
  TCtlStore store;
  FindMailbox(store.Edit(), "Home")->Port = 995;
  store.Edit().Interval = 7;
  ChangeInStore("Home", 1110);
  try {
    store.Save();
    ADD_FAILURE() << "a conflicting save went through";
  } catch (const ECtlError& error) {
    EXPECT_NE(
        std::string(error.what()).find("The mailbox \"Home\" was changed in the store meanwhile"),
        std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("Port: here \"995\", in the store \"1110\""),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(StoredPort("Home"), 1110);
  TSetup setup;
  setup.Load();
  EXPECT_EQ(setup.Interval, 1) << "nothing of the refused save was written";
}

// A destination's protocol is one of its values: changed alone it is saved, and changed while
// the store changed the destination otherwise, the conflict names it.
TEST_F(CtlStoreTest, ADestinationsProtocolIsMergedAsItsOtherValues) {
  {
    TCtlStore store;
    FindDestination(store.Edit(), "Local")->Protocol = TDeliveryProtocol::Lmtp;
    ChangeInStore("Work", 1110);
    store.Save();
    TSetup setup;
    setup.Load();
    EXPECT_EQ(FindDestination(setup, "Local")->Protocol, TDeliveryProtocol::Lmtp);
  }
  TCtlStore store;
  FindDestination(store.Edit(), "Local")->Protocol = TDeliveryProtocol::Smtp;
  {
    TSetup other;
    other.Load();
    FindDestination(other, "Local")->Server = "/run/dovecot/lmtp";
    other.Save();
  }
  try {
    store.Save();
    ADD_FAILURE() << "a conflicting save went through";
  } catch (const ECtlError& error) {
    EXPECT_NE(std::string(error.what()).find("Protocol: here \"SMTP\", in the store \"LMTP\""),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace kestrin
