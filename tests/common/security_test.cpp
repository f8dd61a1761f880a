// The scrambled form of logins and passwords and its hexadecimal text.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/u_Security.h"

namespace kestrin {
namespace {

// Reads a stored form back the way an account does: from its hexadecimal text.
std::string ReadBack(const std::string& scrambled) {
  return UnscrambleText(HexToText(TextToHex(scrambled)));
}

std::string RandomBytes(std::mt19937& generator, std::size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(byte(generator)));
  return text;
}

bool FillerFirst(const std::string& scrambled) {
  return ((static_cast<unsigned char>(scrambled[0]) ^ kScrambleHeaderMask) & 0x80) != 0;
}

TEST(ScrambleTest, TextsUpTo124BytesReadBackEqualWhateverTheDraw) {
  constexpr int kDraws = 200;
  std::mt19937 generator(12345);
  for (std::size_t n = 0; n <= 124; ++n) {
    bool seen_first = false, seen_last = false;
    for (int draw = 0; draw < kDraws; ++draw) {
      const std::string text = RandomBytes(generator, n);
      const std::string scrambled = ScrambleText(text);
      ASSERT_GE(scrambled.size(), 2 + n) << "length " << n;
      ASSERT_LE(scrambled.size(), 2 + n + n + 4) << "length " << n;
      ASSERT_EQ(ReadBack(scrambled), text) << "length " << n << ", draw " << draw;
      (FillerFirst(scrambled) ? seen_first : seen_last) = true;
    }
    EXPECT_TRUE(seen_first && seen_last) << "the filler stood on one side only for length " << n;
  }
}

TEST(ScrambleTest, EachScramblingOfTheSameTextDiffers) {
  const std::string password = "secret";
  const std::string first = TextToHex(ScrambleText(password));
  int different = 0;
  for (int i = 0; i < 20; ++i) different += TextToHex(ScrambleText(password)) != first;
  EXPECT_GE(different, 15);
}

TEST(ScrambleTest, At125BytesOnlyAFormLongerThanWhatIsReadBackLosesTheText) {
  // Only a 256-byte form with the filler first loses its text's first byte to the cut at 255.
  std::mt19937 generator(777);
  const std::string text = RandomBytes(generator, 125);
  int lost = 0;
  for (int draw = 0; draw < 20000; ++draw) {
    const std::string scrambled = ScrambleText(text);
    const bool cut_off = scrambled.size() > kMaxScrambledBytes && FillerFirst(scrambled);
    EXPECT_EQ(ReadBack(scrambled) == text, !cut_off)
        << "draw " << draw << ", form of " << scrambled.size();
    lost += cut_off;
  }
  EXPECT_GT(lost, 0) << "no draw produced the over-long form";
}

TEST(ScrambleTest, From128BytesTheLengthNoLongerFitsTheHeader) {
  struct Case {
    std::size_t length;
    std::size_t read_back;
  };
  // The header keeps the length's low seven bits and always claims the filler comes first.
  const Case cases[] = {{128, 0}, {130, 2}, {200, 72}};
  for (const Case& c : cases) {
    const std::string text(c.length, 'x');
    for (int draw = 0; draw < 50; ++draw) {
      const std::string back = ReadBack(ScrambleText(text));
      EXPECT_EQ(back.size(), c.read_back) << "length " << c.length;
      EXPECT_NE(back, text);
    }
  }
}

TEST(UnscrambleTest, ShortOrTruncatedFormsGiveOnlyWhatTheyHold) {
  auto form = [](unsigned header, unsigned salt, const std::string& rest) {
    return std::string{static_cast<char>(header ^ kScrambleHeaderMask),
                       static_cast<char>(salt ^ kScrambleSaltMask)} +
           rest;
  };
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"header only", std::string(1, '\x10'), ""},
      {"no text", form(0, 0, ""), ""},
      {"filler last, claims 10, holds 3", form(10, 0, "cba"), "abc"},
      {"filler first, claims 10, holds 3", form(0x80 | 10, 0, "cba"), "abc"},
      {"salted", form(2, 0x20, "BA"), "ab"},
      {"filler after text", form(2, 0, "ba??"), "ab"},
      {"filler before text", form(0x80 | 2, 0, "??ba"), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnscrambleText(c.bytes), c.text) << c.label;
}

TEST(HexTest, HexToTextReadsPairsAndRejectsAnythingElseWhole) {
  struct Case {
    const char* hex;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},     {"4142", "AB"}, {"4a4B", "JK"}, {"00FF", std::string("\0\xff", 2)},
      {"414", "A"},  // an odd last digit is ignored
      {"41G2", ""}, {"zz", ""},     {"41 2", ""},   {"-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToText(c.hex), c.bytes) << '"' << c.hex << '"';
}

TEST(HexTest, TextToHexWritesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(TextToHex(std::string("\0\xff\x1a\xab", 4)), "00FF1AAB");
  EXPECT_EQ(TextToHex(""), "");
}

// A refresh token or client secret of any length: pieces of 124 bytes, each scrambled in hex.
TEST(LongTextTest, TextsOfAnyLengthReadBackEqualInPiecesOf124Bytes) {
  std::mt19937 generator(9090);
  struct Case {
    std::size_t length;
    std::size_t pieces;
  };
  const Case cases[] = {{0, 0},   {1, 1},   {124, 1},   {125, 2},
                        {248, 2}, {249, 3}, {1500, 13}, {4000, 33}};
  for (const Case& c : cases) {
    for (int draw = 0; draw < 20; ++draw) {
      const std::string text = RandomBytes(generator, c.length);
      const std::string stored = ScrambleLongText(text);
      ASSERT_EQ(UnscrambleLongText(stored), text) << "length " << c.length << ", draw " << draw;
      ASSERT_EQ(stored.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << stored;
      const auto separators =
          static_cast<std::size_t>(std::count(stored.begin(), stored.end(), '-'));
      ASSERT_EQ(stored.empty() ? 0 : separators + 1, c.pieces) << "length " << c.length;
    }
  }
}

TEST(LongTextTest, UpTo124BytesTheFormIsThatOfAScrambledPassword) {
  const std::string secret = "client-secret~with.some_chars";
  const std::string stored = ScrambleLongText(secret);
  EXPECT_EQ(stored.find('-'), std::string::npos);
  EXPECT_EQ(UnscrambleText(HexToText(stored)), secret);
  EXPECT_EQ(UnscrambleLongText(TextToHex(ScrambleText(secret))), secret);
}

TEST(LongTextTest, AMalformedStoredFormReadsEmptyWhole) {
  const std::string one = ScrambleLongText("abc");
  const std::string two = ScrambleLongText(std::string(130, 't'));
  struct Case {
    const char* label;
    std::string stored;
  };
  const Case cases[] = {
      {"not hex", "not hex at all"},
      {"one piece not hex", one + "-XY"},
      {"leading separator", "-" + one},
      {"trailing separator", two + "-"},
      {"empty piece between", one + "--" + one},
      {"a piece of one byte", one + "-41"},
      {"separator only", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnscrambleLongText(c.stored), "") << c.label;
  EXPECT_EQ(UnscrambleLongText(""), "");
}

}  // namespace
}  // namespace kestrin
