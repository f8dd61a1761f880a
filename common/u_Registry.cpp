#include "common/u_Registry.h"

namespace kestrin {

using platform::REG_EXPAND_SZ;
using platform::REG_SZ;

TSafeRegistry::TSafeRegistry(platform::RegRoot root) : Registry(root) {}

int32_t TSafeRegistry::ReadIntegerDef(const std::string& name, int32_t def) {
  return ReadInteger(name).value_or(def);
}

bool TSafeRegistry::ReadBoolDef(const std::string& name, bool def) {
  return ReadBool(name).value_or(def);
}

std::string TSafeRegistry::ReadStringDef(const std::string& name, const std::string& def) {
  const auto value = ReadValue(name);
  if (!value || value->data.empty()) return std::string();
  if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) return def;
  return value->data.substr(0, value->data.find('\0'));
}

TDateTime TSafeRegistry::ReadDateTimeDef(const std::string& name, TDateTime def) {
  return ReadDateTime(name).value_or(def);
}

}  // namespace kestrin
