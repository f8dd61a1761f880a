#include "common/u_Registry.h"

#include <ctime>
#include <cstring>
#include <optional>

namespace kestrin {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_EXPAND_SZ;
using platform::REG_SZ;

TSafeRegistry::TSafeRegistry(platform::RegRoot root) : Registry(root) {}

namespace {

// The integer of a REG_DWORD value of at most 4 bytes; a shorter one holds the low bytes.
std::optional<int32_t> DwordOf(const std::optional<platform::RegValue>& value) {
  if (!value || value->type != REG_DWORD || value->data.size() > sizeof(int32_t)) return std::nullopt;
  uint32_t bits = 0;
  for (std::size_t i = 0; i < value->data.size(); ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(value->data[i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

}  // namespace

int32_t TSafeRegistry::ReadIntegerDef(const std::string& name, int32_t def) {
  return DwordOf(ReadValue(name)).value_or(def);
}

bool TSafeRegistry::ReadBoolDef(const std::string& name, bool def) {
  const auto number = DwordOf(ReadValue(name));
  return number ? *number != 0 : def;
}

std::string TSafeRegistry::ReadStringDef(const std::string& name, const std::string& def) {
  const auto value = ReadValue(name);
  if (!value || value->data.empty()) return std::string();
  if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) return def;
  return value->data.substr(0, value->data.find('\0'));
}

double TSafeRegistry::ReadFloatDef(const std::string& name, double def) {
  const auto value = ReadValue(name);
  double result;
  if (!value || value->type != REG_BINARY || value->data.size() != sizeof result) return def;
  std::memcpy(&result, value->data.data(), sizeof result);
  return result;
}

double ToDateTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  const sys_days date = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  constexpr sys_days kEpoch = year{1899} / December / 30;
  const double seconds_of_day =
      local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(millis) / 1000.0;
  return static_cast<double>((date - kEpoch).count()) + seconds_of_day / 86400.0;
}

double Now() { return ToDateTime(std::chrono::system_clock::now()); }

}  // namespace kestrin
