// Registry access whose reads never fail, and the date-time form of stored times.
//
// TSafeRegistry: the store's access object (open, close, typed reads and writes, delete, list:
//   see platform/registry/registry.h) plus reads that take a default:
//   ReadIntegerDef(name, def)   the REG_DWORD; def when no key is open, the value is missing, its
//                               type is not REG_DWORD or its data is longer than 4 bytes
//   ReadBoolDef(name, def)      the same integer, true when nonzero
//   ReadStringDef(name, def)    a REG_SZ or REG_EXPAND_SZ value cut at its first NUL (not
//                               expanded); empty when no key is open, the value is missing or its
//                               data is empty; def only for a value stored with another type
//   ReadDateTimeDef(name, def)  a REG_BINARY value of exactly 8 bytes as a TDateTime; def otherwise
//   Reads never raise; writes raise ERegistryException ("Failed to set data for '<name>'").
//   One object belongs to one thread.
// TDateTime, ToDateTime(time point), Now(): the form in which every time is stored (days since
//   1899-12-30 00:00 in local time, the time of day as the fraction); see platform/date_time.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/date_time.h"
#include "platform/registry/registry.h"

namespace kestrin {

using platform::Now;
using platform::TDateTime;
using platform::ToDateTime;

class TSafeRegistry : public platform::Registry {
 public:
  explicit TSafeRegistry(platform::RegRoot root = platform::RegRoot::LocalMachine);

  int32_t ReadIntegerDef(const std::string& name, int32_t def);
  bool ReadBoolDef(const std::string& name, bool def);
  std::string ReadStringDef(const std::string& name, const std::string& def);
  TDateTime ReadDateTimeDef(const std::string& name, TDateTime def);
};

}  // namespace kestrin
