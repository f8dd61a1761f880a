#include "common/u_Security.h"

#include <random>

namespace kestrin {

namespace {

// Each thread draws from its own generator, seeded once from the system's entropy source.
std::mt19937& Generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

int Draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Generator()); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string ScrambleText(const std::string& text) {
  const std::string plain = text.substr(0, kMaxScrambledBytes);
  const int n = static_cast<int>(plain.size());
  const int filler = Draw(0, n + 4);
  const unsigned char salt = static_cast<unsigned char>(Draw(0, 255));
  const bool filler_first = Draw(0, 99) < 50;

  std::string out;
  out.reserve(2 + n + filler);
  // A length of 128 or more runs into bit 7; the header keeps only what one byte holds.
  out.push_back(static_cast<char>((n | (filler_first ? 0x80 : 0)) ^ kScrambleHeaderMask));
  out.push_back(static_cast<char>(salt ^ kScrambleSaltMask));
  auto emit_filler = [&] {
    for (int i = 0; i < filler; ++i) out.push_back(static_cast<char>(Draw(0, 255)));
  };
  if (filler_first) emit_filler();
  for (auto it = plain.rbegin(); it != plain.rend(); ++it)
    out.push_back(static_cast<char>(static_cast<unsigned char>(*it) ^ salt));
  if (!filler_first) emit_filler();
  return out;
}

std::string UnscrambleText(const std::string& bytes) {
  const std::string data = bytes.substr(0, kMaxScrambledBytes);
  if (data.size() < 2) return std::string();
  const unsigned char header = static_cast<unsigned char>(data[0]) ^ kScrambleHeaderMask;
  const std::size_t n = header & 0x7F;
  const unsigned char salt = static_cast<unsigned char>(data[1]) ^ kScrambleSaltMask;

  // Positions count from 0 here; the text's first byte is the last of its reversed run.
  std::size_t pos = (header & 0x80) ? data.size() - 1 : n + 1;
  if (pos >= data.size()) pos = data.size() - 1;
  std::string text;
  while (text.size() < n && pos >= 2) {
    text.push_back(static_cast<char>(static_cast<unsigned char>(data[pos]) ^ salt));
    --pos;
  }
  return text;
}

std::string TextToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

std::string HexToText(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string ScrambleLongText(const std::string& text) {
  std::string stored;
  for (std::size_t at = 0; at < text.size(); at += kMaxStoredTextBytes) {
    if (at > 0) stored.push_back(kLongTextSeparator);
    stored += TextToHex(ScrambleText(text.substr(at, kMaxStoredTextBytes)));
  }
  return stored;
}

std::string UnscrambleLongText(const std::string& stored) {
  std::string text;
  if (stored.empty()) return text;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = stored.find(kLongTextSeparator, at);
    if (end == std::string::npos) end = stored.size();
    // Every piece holds at least its header and salt; anything less (an empty piece between two
    // separators or after the last) was not written here.
    const std::string bytes = HexToText(stored.substr(at, end - at));
    if (bytes.size() < 2) return std::string();
    text += UnscrambleText(bytes);
    if (end == stored.size()) return text;
    at = end + 1;
  }
}

std::string StoredForm(const std::string& text) {
  return text.empty() ? TextToHex(ScrambleText(text)) : ScrambleLongText(text);
}

}  // namespace kestrin
