#include "service/net/ip_misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using testing::TempRootTest;

// Sets the process's time zone for one test and puts the previous one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", previous_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string previous_;
  bool had_ = false;
};

class AddressHelpers : public TempRootTest {};

TEST_F(AddressHelpers, PosNCountsOccurrencesFromEitherEnd) {
  struct Case {
    const char* pattern;
    const char* text;
    int n;
    int expected;
  };
  const Case cases[] = {
      {"@", "a@b@c", 1, 2},  {"@", "a@b@c", 2, 4},  {"@", "a@b@c", 3, 6},  {"@", "a@b@c", 5, 8},
      {"@", "a@b@c", -1, 4}, {"@", "a@b@c", -2, 2}, {"@", "a@b@c", -3, 0}, {"@", "a@b@c", 0, 0},
      {"@", "", 1, 1},       {"@", "", -1, 0},      {"aa", "aaaa", 1, 1},  {"aa", "aaaa", 3, 3},
      {"aa", "aaaa", 4, 5},  {"aa", "aaaa", -1, 3}, {"aa", "aaaa", -3, 1}, {"aa", "aaaa", -4, 0},
      {"", "abc", 1, 4},     {"", "abc", -1, 0},    {"abc", "ab", 1, 3},   {"x", "x", -1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PosN(c.pattern, c.text, c.n), c.expected)
        << "PosN(\"" << c.pattern << "\", \"" << c.text << "\", " << c.n << ")";
}

TEST_F(AddressHelpers, ExtractAddressFindsTheAddressAroundEachAtSign) {
  struct Case {
    const char* text;
    int n;
    const char* expected;
  };
  const Case cases[] = {
      {"John Doe <john@example.com>", 1, "john@example.com"},
      {"john@example.com", 1, "john@example.com"},
      {"john@example.com (John Doe)", 1, "john@example.com"},
      {"a@x.org, b@y.org", 1, "a@x.org"},
      {"a@x.org, b@y.org", 2, "b@y.org"},
      {"a@x.org, b@y.org", 3, ""},
      {"a@x.org;b@y.org", 2, "b@y.org"},
      {"\"Doe, John\" <john@example.com>", 1, "john@example.com"},
      {"no address here", 1, ""},
      {"", 1, ""},
      {"", 2, ""},
      {"john@example.com", 0, ""},
      {"a@x.org, b@y.org", -1, "b@y.org"},
      // "<" is no separator: a display name glued to it stays in front.
      {"Name<n@x.org>", 1, "Name<n@x.org"},
      // Every at sign counts, also one inside a quoted display name.
      {"\"a@b\" <c@d.org>", 1, "a@b"},
      {"\"a@b\" <c@d.org>", 2, "c@d.org"},
      {"(<\"x@y\">)", 1, "x@y"},
      {"tab\tin@front", 1, "tab\tin@front"},
      {"@", 1, "@"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractAddress(c.text, c.n), c.expected)
        << "ExtractAddress(\"" << c.text << "\", " << c.n << ")";
}

TEST_F(AddressHelpers, IsMailboxTakesOneEnvelopeAddressAndNothingMore) {
  const std::string local64(64, 'l');
  const std::string label63(63, 'd');
  const struct {
    std::string address;
    bool valid;
  } cases[] = {
      {"john@example.com", true},
      {"first.last+tag@sub.example-mail.org", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"\"quoted.local\"@example.com", true},
      {"\"esc\\\"aped\"@example.com", true},
      {"user@[192.0.2.1]", true},
      {"user@[IPv6:2001:db8::1]", true},
      {"x@localhost", true},
      {local64 + "@example.com", true},
      {"x@" + label63 + ".com", true},
      {"", false},
      {"john", false},
      {"@example.com", false},
      {"john@", false},
      {"jo hn@example.com", false},
      {"john@example.com NOTIFY=NEVER", false},
      {"john@example.com\tNOTIFY=NEVER", false},
      {"john@example.com>", false},
      {"<john@example.com", false},
      {"a@b@example.com", false},
      {".john@example.com", false},
      {"john.@example.com", false},
      {"jo..hn@example.com", false},
      {"\"with space\"@example.com", false},
      {"jo\x01hn@example.com", false},
      {"jo\x7fhn@example.com", false},
      {"caf\xe9@example.com", false},
      {"john@exa_mple.com", false},
      {"john@-example.com", false},
      {"john@example-.com", false},
      {"john@example..com", false},
      {"john@[1.2.3.4", false},
      {"john@[1.2 3.4]", false},
      {local64 + "l@example.com", false},
      {"x@" + label63 + "d.com", false},
      {"x@" + std::string(250, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMailbox(c.address), c.valid) << c.address;
}

TEST_F(AddressHelpers, ZeroPadPadsOnlyShortNumbers) {
  EXPECT_EQ(ZeroPad(5, 2), "05");
  EXPECT_EQ(ZeroPad(7, 4), "0007");
  EXPECT_EQ(ZeroPad(123, 2), "123");
  EXPECT_EQ(ZeroPad(0, 0), "0");
  EXPECT_EQ(ZeroPad(-5, 2), "-5");
}

TEST_F(AddressHelpers, TimeZoneTextAndBiasFollowTheZoneInForce) {
  struct Case {
    const char* zone;
    int bias;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", 0, "GMT"},     {"XST-2", -120, "+0200"},  {"XST-5:30", -330, "+0530"},
      {"XST5", 300, "-0500"}, {"XST3:45", 225, "-0345"}, {"XST-14", -840, "+1400"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(TimeZoneBias(), c.bias) << c.zone;
    EXPECT_EQ(TimeZoneText(), c.text) << c.zone;
  }
}

TEST_F(AddressHelpers, Rfc822DateWritesMailHeaderDates) {
  struct Case {
    const char* zone;
    double date;
    const char* expected;
  };
  const double day = 86400.0;
  const Case cases[] = {
      {"XST-2", 38143 + (14 * 3600 + 3 * 60 + 9.870) / day, "Sat, 5 Jun 2004 14:03:09 +0200"},
      {"UTC0", 45352 + (9 * 3600 + 5 * 60 + 3) / day, "Fri, 1 Mar 2024 09:05:03 GMT"},
      {"UTC0", 36585 + (23 * 3600 + 59 * 60 + 59.999) / day, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {"XST5", 0, "Sat, 30 Dec 1899 00:00:00 -0500"},
      {"XST-5:30", 45352.5, "Fri, 1 Mar 2024 12:00:00 +0530"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(Rfc822Date(c.date), c.expected);
  }
}

TEST_F(AddressHelpers, ResolveHostTakesDottedTextByTheClassicRules) {
  struct Case {
    const char* name;
    const char* expected;  // dotted text, or nullptr for the failure value
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"", nullptr},
      {"255.255.255.255", nullptr},
      {"no-such-host.invalid", nullptr},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = ResolveHost(c.name);
    if (c.expected)
      EXPECT_EQ(AddressToText(address), c.expected) << c.name;
    else
      EXPECT_EQ(address, kAddressNone) << c.name;
  }
}

TEST_F(AddressHelpers, ResolveAddressesTakesBothFamiliesAndLiteralsWithOrWithoutBrackets) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;  // every address in order; "*" before one: among them
    const char* literal;                // AddressLiteral of the first
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
      {"127.1", {"127.0.0.1"}, "127.0.0.1"},
      {"[127.0.0.1]", {"127.0.0.1"}, "127.0.0.1"},
      {"::1", {"::1"}, "IPv6:::1"},
      {"[::1]", {"::1"}, "IPv6:::1"},
      {"2001:DB8:0:0::1", {"2001:db8::1"}, "IPv6:2001:db8::1"},
      {"[2001:db8::1]", {"2001:db8::1"}, "IPv6:2001:db8::1"},
      {"localhost", {"*127.0.0.1"}, nullptr},
      {"no-such-host.invalid", {}, nullptr},
      {"[no-such-host.invalid]", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<sockaddr_storage> addresses = ResolveAddresses(c.name);
    std::vector<std::string> texts;
    for (const sockaddr_storage& address : addresses) texts.push_back(AddressToText(address));
    if (!c.expected.empty() && c.expected[0][0] == '*') {
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.expected[0].substr(1)), texts.end())
          << c.name;
      for (const std::string& text : texts)
        EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << c.name << ": " << text;
      continue;
    }
    EXPECT_EQ(texts, c.expected) << c.name;
    if (c.literal) {
      EXPECT_EQ(AddressLiteral(addresses.at(0)), c.literal) << c.name;
    }
  }
}

TEST_F(AddressHelpers, WithoutBracketsTakesOffOnlyALiteralsBrackets) {
  EXPECT_EQ(WithoutBrackets("[::1]"), "::1");
  EXPECT_EQ(WithoutBrackets("[127.0.0.1]"), "127.0.0.1");
  EXPECT_EQ(WithoutBrackets("::1"), "::1");
  EXPECT_EQ(WithoutBrackets("pop.example.net"), "pop.example.net");
  EXPECT_EQ(WithoutBrackets("[]"), "[]");
  EXPECT_EQ(WithoutBrackets("[::1"), "[::1");
}

TEST_F(AddressHelpers, AddressesTurnIntoTextAndNames) {
  EXPECT_EQ(AddressToText(inet_addr("192.168.0.254")), "192.168.0.254");
  EXPECT_EQ(AddressToText(inet_addr("0.0.0.0")), "0.0.0.0");
  EXPECT_EQ(AddressToText(kAddressNone), "255.255.255.255");
  const std::string loopback = AddressToName(inet_addr("127.0.0.1"));
  EXPECT_FALSE(loopback.empty());
  EXPECT_EQ(ResolveHost(loopback), inet_addr("127.0.0.1")) << loopback;
}

TEST_F(AddressHelpers, LocalHostNameNamesThisMachine) {
  char reported[256] = {};
  ASSERT_EQ(gethostname(reported, sizeof reported - 1), 0);
  const std::string name = LocalHostName();
  ASSERT_FALSE(name.empty());
  // The official name of the reported name, which resolves back to this machine.
  EXPECT_NE(ResolveHost(name), kAddressNone) << name;
  EXPECT_EQ(ResolveHost(name), ResolveHost(reported)) << name << " vs " << reported;
}

}  // namespace
}  // namespace kestrin
