// Routing by recipient: which headers name the recipients, where each one goes, and how a
// mailbox's routing values are stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Registry.h"
#include "common/u_Routing.h"
#include "common/u_SetupKeys.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

// Destinations A (a@dest-a.example, keys "A") and B, and a postmaster P the mailbox forwards
// to by default.
class Destinations {
 public:
  Destinations() {
    for (const char* key : {"A", "B", "P"}) {
      TSMTPAccount* account = list.Add(TSMTPAccount::Create(key));
      account->EMail = std::string(key) == "P" ? "postmaster@home.example"
                                               : std::string("box@dest-") + key + ".example";
    }
    mailbox.ForwardTo = "P";
    mailbox.Routing.ByRecipient = true;
    mailbox.Routing.Routes = {{"alice@home.example", "A", false},
                              {"@team.example", "B", false},
                              {"Bob@Home.Example", "B", true},
                              {"carol@home.example", "gone", false}};
  }
  TSMTPAccounts list;
  TPOP3Account mailbox{"M"};
};

// A delivery as the table writes it: "A: alice@home.example, x@y".
std::vector<std::string> Written(const std::vector<TDelivery>& deliveries) {
  std::vector<std::string> lines;
  for (const TDelivery& delivery : deliveries) {
    std::string line = (delivery.Destination ? delivery.Destination->Key : "?") + ":";
    for (const std::string& recipient : delivery.Recipients) line += " " + recipient;
    lines.push_back(line);
  }
  return lines;
}

struct RouteCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::string> expected;
  std::string order = kDefRecipientHeaders;
  bool from_to_cc = false;
  bool cut = false;
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

std::string ManyAddresses(int count) {
  std::string value = "Envelope-To: ";
  for (int n = 0; n < count; ++n) value += (n ? ", u" : "u") + std::to_string(n) + "@team.example";
  return value;
}

// The addresses ManyAddresses names, as one delivery's recipients.
std::string SentTo(int count) {
  std::string all;
  for (int n = 0; n < count; ++n) all += (n ? " u" : "u") + std::to_string(n) + "@team.example";
  return all;
}

const RouteCase kRouteCases[] = {
    {"ExactAddress", {"Delivered-To: alice@home.example"}, {"A: alice@home.example"}},
    {"LetterCaseAside", {"delivered-to: ALICE@Home.Example"}, {"A: ALICE@Home.Example"}},
    {"DomainRule", {"X-Original-To: dev@team.example"}, {"B: dev@team.example"}},
    {"DomainRuleIsNoSubdomainRule",
     {"Delivered-To: dev@sub.team.example"},
     {"P: postmaster@home.example"}},
    {"RewrittenToTheDestinationsAddress",
     {"Delivered-To: bob@home.example"},
     {"B: box@dest-B.example"}},
    {"UnmatchedGoesToTheDefault",
     {"Delivered-To: zed@home.example"},
     {"P: postmaster@home.example"}},
    {"RuleForAMissingDestinationCountsAsNone",
     {"Delivered-To: carol@home.example"},
     {"P: postmaster@home.example"}},
    {"NoRecipientFound", {"To: alice@home.example", "Subject: hi"}, {"P: postmaster@home.example"}},
    {"EveryOccurrenceOfTheFirstHeaderFound",
     {"Delivered-To: alice@home.example", "X-Original-To: zed@home.example",
      "Delivered-To: dev@team.example", "Delivered-To: x@team.example"},
     {"A: alice@home.example", "B: dev@team.example x@team.example"}},
    {"TheOrderTheUserSet",
     {"Delivered-To: alice@home.example", "X-Original-To: dev@team.example"},
     {"B: dev@team.example"},
     "X-Original-To Delivered-To"},
    {"AHeaderNamingManyAddresses",
     {"Envelope-To: alice@home.example, \"Team, Dev\" <dev@team.example>, zed@home.example (Z)"},
     {"A: alice@home.example", "B: dev@team.example", "P: postmaster@home.example"}},
    {"FoldedHeaderLines",
     {"Envelope-To: alice@home.example,", "\tdev@team.example,", "  ops@team.example"},
     {"A: alice@home.example", "B: dev@team.example ops@team.example"}},
    {"EachAddressOnce",
     {"Envelope-To: alice@home.example, Alice@home.example"},
     {"A: alice@home.example"}},
    {"ToAndCcNotReadUnlessAllowed",
     {"To: alice@home.example", "Cc: dev@team.example"},
     {"P: postmaster@home.example"}},
    {"ToAndCcWhenAllowed",
     {"To: Alice <alice@home.example>", "Cc: dev@team.example"},
     {"A: alice@home.example", "B: dev@team.example"},
     kDefRecipientHeaders,
     true},
    {"ToAndCcOnlyWithoutRecipientHeaders",
     {"To: alice@home.example", "Delivered-To: dev@team.example"},
     {"B: dev@team.example"},
     kDefRecipientHeaders,
     true},
    // A header's bytes come from anyone: only plain addresses go into RCPT TO.
    {"NoAddressThatIsNoPlainOne",
     {"Envelope-To: a>b@team.example, x y@team.example, a@b@team.example, \"q\"@team.example,",
      " @relay:dev@team.example, ops@team.example"},
     {"B: ops@team.example"}},
    {"AGroupAndNoAddress",
     {"Envelope-To: friends: alice@home.example, dev@team.example;", "X-Envelope-To: <>"},
     {"A: alice@home.example", "B: dev@team.example"}},
    {"WithinTheBound", {ManyAddresses(100)}, {"B: " + SentTo(100)}},
    // Thousands of addresses: bounded, and the message still goes somewhere.
    {"AHostileHeaderGoesToTheDefault", {ManyAddresses(5000)}, {"P: postmaster@home.example"}},
    {"HeadersCutShortGoToTheDefault",
     {"Delivered-To: alice@home.example"},
     {"P: postmaster@home.example"},
     kDefRecipientHeaders,
     false,
     true},
};

class RouteMessageTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteMessageTest, SendsEachRecipientWhereItsRuleSays) {
  const RouteCase& c = GetParam();
  Destinations destinations;
  destinations.mailbox.Routing.Headers = c.order;
  destinations.mailbox.Routing.FromToCc = c.from_to_cc;
  EXPECT_EQ(Written(RouteMessage(c.headers, c.cut, destinations.mailbox, destinations.list)),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteMessageTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouteHeaderTextTest, PastedHeadersAndATypedAddressRouteAsTheServiceRoutes) {
  Destinations destinations;
  EXPECT_EQ(Written(RouteHeaderText("Return-Path: <x@y>\r\nDelivered-To: alice@home.example\r\n"
                                    "Envelope-To: zed@home.example,\r\n dev@team.example\r\n\r\n"
                                    "Delivered-To: body@team.example\r\n",
                                    destinations.mailbox, destinations.list)),
            (std::vector<std::string>{"A: alice@home.example"}));
  EXPECT_EQ(
      Written(RouteHeaderText("  dev@team.example \n", destinations.mailbox, destinations.list)),
      (std::vector<std::string>{"B: dev@team.example"}));
}

TEST(RouteAddressTest, TakesAnAddressOrADomainAndNothingElse) {
  for (const char* good : {"a@b.example", "@b.example", "A.B+c@D.example"})
    EXPECT_TRUE(IsRouteAddress(good)) << good;
  for (const char* bad : {"", "@", "a@", "ab", "a@b@c", "a b@c", "<a@b>", "a@b,c@d", "a@b\r\n"})
    EXPECT_FALSE(IsRouteAddress(bad)) << bad;
}

TEST(SameDestinationServerTest, OneSessionServesTheSameServerPortSecurityLoginAndProtocol) {
  TSMTPAccount a("a"), b("b");
  a.Server = "smtp.example";
  b.Server = "SMTP.example";
  EXPECT_TRUE(SameDestinationServer(a, b));
  b.Port = 587;
  EXPECT_FALSE(SameDestinationServer(a, b));
  b.Port = a.Port;
  b.Security = TSecurity::StartTls;
  EXPECT_FALSE(SameDestinationServer(a, b));
  b.Security = a.Security;
  b.Login = "other";
  EXPECT_FALSE(SameDestinationServer(a, b));
  b.Login = a.Login;
  b.Protocol = TDeliveryProtocol::Lmtp;
  EXPECT_FALSE(SameDestinationServer(a, b));
}

class RoutingStoreTest : public testing::TempRootTest {};

TEST_F(RoutingStoreTest, AMailboxThatRoutesNothingIsStoredAsBefore) {
  const std::string path = std::string(kPOP3AccountsKey) + "\\M";
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(path, true));
  TPOP3Account mailbox("M");
  mailbox.SaveToRegistry(registry);
  EXPECT_FALSE(registry.ValueExists(kValRouteByRecipient));
  EXPECT_FALSE(registry.ValueExists(kValRecipientHeaders));
  EXPECT_FALSE(registry.ValueExists(kValRecipientFromToCc));
  EXPECT_FALSE(registry.KeyExists(path + "\\" + kRoutesKey));
  EXPECT_EQ(registry.CurrentPath(), path);

  // Set, saved and read back; then cleared, removed again.
  mailbox.Routing = {
      true, "X-Original-To", true, {{"a@b.example", "A", true}, {"@c.example", "B"}}};
  mailbox.SaveToRegistry(registry);
  EXPECT_EQ(registry.CurrentPath(), path);
  TPOP3Account loaded("M");
  loaded.LoadFromRegistry(registry);
  EXPECT_EQ(loaded.Routing, mailbox.Routing);
  EXPECT_EQ(registry.CurrentPath(), path);

  mailbox.Routing = TRouting();
  mailbox.SaveToRegistry(registry);
  EXPECT_FALSE(registry.ValueExists(kValRouteByRecipient));
  EXPECT_FALSE(registry.ValueExists(kValRecipientHeaders));
  EXPECT_FALSE(registry.KeyExists(path + "\\" + kRoutesKey));
  loaded.LoadFromRegistry(registry);
  EXPECT_EQ(loaded.Routing, TRouting());
}

TEST_F(RoutingStoreTest, RulesKeepTheirOrderPastNine) {
  const std::string path = std::string(kPOP3AccountsKey) + "\\M";
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(path, true));
  TPOP3Account mailbox("M");
  for (int n = 0; n < 12; ++n)
    mailbox.Routing.Routes.push_back({"u" + std::to_string(n) + "@x.example", "A"});
  mailbox.SaveToRegistry(registry);
  TPOP3Account loaded("M");
  loaded.LoadFromRegistry(registry);
  EXPECT_EQ(loaded.Routing.Routes, mailbox.Routing.Routes);
}

}  // namespace
}  // namespace kestrin
