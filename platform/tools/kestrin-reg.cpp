// kestrin-reg: looks at and changes the registry store of a Kestrin installation.
//
//   kestrin-reg query KEY [-s]                 values of KEY (and of every key below with -s)
//   kestrin-reg add KEY [-v NAME] -t TYPE -d DATA|-   with "-d -" the data is standard input
//                                              without the line feed that ends it: a secret
//                                              stays out of the process list
//   kestrin-reg delete KEY [-v NAME]           a value, or the key with everything below it
//   kestrin-reg export KEY [FILE]              the subtree as text (standard output without FILE);
//                                              FILE is private to its owner (0600): it holds
//                                              the scrambled mailbox passwords; it is always a
//                                              new file renamed into place; a FILE that is a
//                                              symbolic link or not a regular file is refused
//   kestrin-reg import [FILE]                  text made by export (standard input without FILE)
//
// KEY starts with its root: HKLM (HKEY_LOCAL_MACHINE) or HKCR (HKEY_CLASSES_ROOT). TYPE is
// REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY (hex digits). The store is the one under
// KESTRIN_ROOT. Exit code 0 on success, 1 on a failure (with a message on standard error).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/scm/unique_fd.h"

using kestrin::platform::ERegistryException;
using kestrin::platform::Registry;
using kestrin::platform::RegRoot;
using kestrin::platform::RegValue;
namespace reg = kestrin::platform;

namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct KeyName {
  RegRoot root;
  std::string root_name;
  std::string path;
};

KeyName ParseKey(const std::string& text) {
  const std::size_t sep = text.find('\\');
  std::string head = text.substr(0, sep);
  std::string path = sep == std::string::npos ? "" : text.substr(sep + 1);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE")
    return {RegRoot::LocalMachine, "HKEY_LOCAL_MACHINE", path};
  if (head == "HKCR" || head == "HKEY_CLASSES_ROOT")
    return {RegRoot::ClassesRoot, "HKEY_CLASSES_ROOT", path};
  throw UsageError("a key must start with HKLM or HKCR: " + text);
}

std::string JoinPath(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "\\" + name;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case reg::REG_SZ:
      return "REG_SZ";
    case reg::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case reg::REG_DWORD:
      return "REG_DWORD";
    case reg::REG_BINARY:
      return "REG_BINARY";
    case reg::REG_QWORD:
      return "REG_QWORD";
    case reg::REG_NONE:
      return "REG_NONE";
  }
  return "REG_UNKNOWN";
}

std::string Hex(const std::string& bytes, const char* separator) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  return out;
}

std::string FromHex(const std::string& text) {
  std::string bytes, digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += c;
    else if (c != ',' && c != ' ' && c != '\\' && c != '\n' && c != '\r')
      throw UsageError("not hexadecimal data: " + text);
  if (digits.size() % 2) throw UsageError("an odd number of hex digits: " + text);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Days from day 0 to 10000-01-01: eight bytes that lie this far from day 0 (or are no number)
// hold no stored time.
constexpr double kShownDays = 2958466;

// A stored date-time as its local date and time to the millisecond; "?" when it is none.
std::string DateTimeText(reg::TDateTime date) {
  using namespace std::chrono;
  if (!(std::fabs(date) < kShownDays)) return "?";
  const reg::TDateTimeParts parts = reg::DecodeDateTime(date);
  const year_month_day ymd{parts.day};
  const hh_mm_ss time{parts.time};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// A string as stored (with its one terminating NUL and no other) can be shown as text.
bool IsPlainString(const RegValue& value) {
  return (value.type == reg::REG_SZ || value.type == reg::REG_EXPAND_SZ) && !value.data.empty() &&
         value.data.back() == '\0' && value.data.find('\0') == value.data.size() - 1;
}

std::string DataText(const RegValue& value) {
  if (IsPlainString(value)) return value.data.substr(0, value.data.size() - 1);
  // Only a value of the length its write stores is shown as a number; the rest as its bytes.
  if (value.type == reg::REG_DWORD && value.data.size() == 4) {
    const int32_t number = *reg::IntegerOf(value);
    char text[48];
    std::snprintf(text, sizeof text, "0x%08x (%d)", static_cast<uint32_t>(number), number);
    return text;
  }
  std::string text = Hex(value.data, " ");
  if (const auto date = reg::DateTimeOf(value)) text += "  [" + DateTimeText(*date) + "]";
  return text;
}

void Query(Registry& registry, const KeyName& key, const std::string& path, bool recursive) {
  if (!registry.OpenKeyReadOnly(path))
    throw std::runtime_error("cannot open " + JoinPath(key.root_name, path) + ": " +
                             registry.LastError());
  std::cout << JoinPath(key.root_name, path) << "\n";
  for (const std::string& name : registry.GetValueNames()) {
    const auto value = registry.ReadValue(name);
    if (!value) continue;
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(value->type)
              << "    " << DataText(*value) << "\n";
  }
  const auto subkeys = registry.GetKeyNames();
  registry.CloseKey();
  std::cout << "\n";
  for (const std::string& name : subkeys) {
    if (recursive)
      Query(registry, key, JoinPath(path, name), true);
    else
      std::cout << JoinPath(JoinPath(key.root_name, path), name) << "\n";
  }
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Export(Registry& registry, const KeyName& key, const std::string& path, std::ostream& out) {
  if (!registry.OpenKeyReadOnly(path))
    throw std::runtime_error("cannot open " + JoinPath(key.root_name, path));
  out << "[" << JoinPath(key.root_name, path) << "]\n";
  for (const std::string& name : registry.GetValueNames()) {
    const auto value = registry.ReadValue(name);
    if (!value) continue;
    out << (name.empty() ? "@" : Quote(name)) << "=";
    if (value->type == reg::REG_SZ && IsPlainString(*value)) {
      out << Quote(value->data.substr(0, value->data.size() - 1));
    } else if (value->type == reg::REG_DWORD && value->data.size() == 4) {
      const auto number = static_cast<uint32_t>(*reg::IntegerOf(*value));
      char text[16];
      std::snprintf(text, sizeof text, "dword:%08x", number);
      out << text;
    } else if (value->type == reg::REG_BINARY) {
      out << "hex:" << Hex(value->data, ",");
    } else {
      out << "hex(" << std::hex << value->type << std::dec << "):" << Hex(value->data, ",");
    }
    out << "\n";
  }
  const auto subkeys = registry.GetKeyNames();
  registry.CloseKey();
  out << "\n";
  for (const std::string& name : subkeys) Export(registry, key, JoinPath(path, name), out);
}

// A file made by mkstemp that is removed again unless Keep() is called: an export that failed
// halfway leaves nothing behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& pattern) : name_(pattern) {
    fd_ = reg::UniqueFd(mkostemp(name_.data(), O_CLOEXEC));
    if (!fd_) name_.clear();
  }
  ~TemporaryFile() {
    if (!name_.empty()) unlink(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }

 private:
  std::string name_;
  reg::UniqueFd fd_;
};

// Writes the export of the key to the file. The text goes into a new file of our own, made
// private (0600) and exclusively in the file's folder, which is then renamed over the name: a
// file someone else made there is replaced, never written into. A name that is a symbolic link
// or anything but a regular file is refused; one swapped for a link after that check is
// replaced by the rename, never followed. Nothing is created when the key cannot be read or the
// name is refused.
void ExportToFile(Registry& registry, const KeyName& key, const std::string& file) {
  std::ostringstream text;
  Export(registry, key, key.path, text);
  const auto fail = [&file](const char* what) {
    throw std::runtime_error("cannot " + std::string(what) + " " + file + ": " +
                             std::strerror(errno));
  };
  // What the name holds now: a symbolic link is refused rather than followed or replaced (it may
  // lead somewhere on purpose, as /dev/stdout does), and so is anything but a regular file.
  struct stat existing {};
  if (lstat(file.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode))
      throw std::runtime_error("cannot export to " + file +
                               ": it is a symbolic link, which an export never follows; name "
                               "the file it leads to");
    if (!S_ISREG(existing.st_mode))
      throw std::runtime_error("cannot export to " + file + ": it is not a regular file");
  }
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : file.substr(0, slash + 1);
  TemporaryFile temporary(folder + ".kestrin-reg-XXXXXX");
  if (temporary.name().empty()) fail("create a new file in the folder of");
  if (fchmod(temporary.fd(), 0600) != 0) fail("make private");
  const std::string bytes = text.str();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(temporary.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (fsync(temporary.fd()) != 0) fail("write");
  if (rename(temporary.name().c_str(), file.c_str()) != 0) fail("replace");
  temporary.Keep();
}

// Reads a quoted text starting at line[pos] (the opening quote); leaves pos after the closing one.
std::string Unquote(const std::string& line, std::size_t& pos) {
  std::string text;
  for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
    text += line[pos];
  }
  if (pos >= line.size()) throw UsageError("unterminated text: " + line);
  ++pos;
  return text;
}

void Import(std::istream& in) {
  std::unique_ptr<Registry> registry;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']')
        throw UsageError("line " + std::to_string(number) + ": a key line ends with ]");
      const KeyName key = ParseKey(line.substr(1, line.size() - 2));
      registry = std::make_unique<Registry>(key.root);
      if (!registry->OpenKey(key.path, true))
        throw std::runtime_error("cannot create " + line + ": " + registry->LastError());
      continue;
    }
    if (!registry) throw UsageError("line " + std::to_string(number) + ": a value before any key");
    std::size_t pos = 0;
    std::string name;
    if (line[0] == '@')
      pos = 1;
    else if (line[0] == '"')
      name = Unquote(line, pos);
    else
      throw UsageError("line " + std::to_string(number) + ": cannot read " + line);
    if (pos >= line.size() || line[pos] != '=')
      throw UsageError("line " + std::to_string(number) + ": = expected");
    ++pos;
    const std::string data = line.substr(pos);
    if (!data.empty() && data[0] == '"') {
      std::size_t at = pos;
      registry->WriteString(name, Unquote(line, at));
    } else if (data.rfind("dword:", 0) == 0) {
      registry->WriteInteger(name, static_cast<int32_t>(std::stoul(data.substr(6), nullptr, 16)));
    } else if (data.rfind("hex:", 0) == 0) {
      registry->WriteBinaryData(name, FromHex(data.substr(4)));
    } else if (data.rfind("hex(", 0) == 0 && data.find("):") != std::string::npos) {
      const std::size_t close = data.find("):");
      const auto type = static_cast<uint32_t>(std::stoul(data.substr(4, close - 4), nullptr, 16));
      registry->WriteValue(name, type, FromHex(data.substr(close + 2)));
    } else {
      throw UsageError("line " + std::to_string(number) + ": unknown data " + data);
    }
  }
}

// A REG_DWORD's text: a number that 32 bits hold, signed or not (0xFFFFFFFF is -1); one past
// them would be stored cut to another value (4294967297 as 1).
int32_t DwordOf(const std::string& text) {
  std::size_t end = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &end, 0);
  } catch (const std::exception&) {
    end = 0;
  }
  if (end == 0 || end != text.size() || value < INT32_MIN ||
      value > static_cast<long long>(UINT32_MAX))
    throw UsageError("not a number that a REG_DWORD holds: " + text);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void Add(const KeyName& key, const std::string& name, const std::string& type,
         const std::string& data) {
  Registry registry(key.root);
  if (!registry.OpenKey(key.path, true))
    throw std::runtime_error("cannot create the key: " + registry.LastError());
  if (type == "REG_SZ")
    registry.WriteString(name, data);
  else if (type == "REG_EXPAND_SZ")
    registry.WriteExpandString(name, data);
  else if (type == "REG_DWORD")
    registry.WriteInteger(name, DwordOf(data));
  else if (type == "REG_BINARY")
    registry.WriteBinaryData(name, FromHex(data));
  else
    throw UsageError("unknown type " + type);
}

// The data of "add -d -": all of standard input, less one line feed at its end (what a program
// such as kestrin-scramble ends its line with).
// More than kMaxStandardInput bytes is refused: far beyond any stored value, so that input
// without end (a wrong file, /dev/zero) cannot take the memory.
constexpr std::size_t kMaxStandardInput = 1024 * 1024;

std::string DataFromStandardInput() {
  std::string data;
  std::streambuf& in = *std::cin.rdbuf();
  for (int c = in.sbumpc(); c != std::char_traits<char>::eof(); c = in.sbumpc()) {
    if (data.size() > kMaxStandardInput)
      throw std::runtime_error("the data on standard input is longer than " +
                               std::to_string(kMaxStandardInput) + " bytes; nothing was stored");
    data.push_back(static_cast<char>(c));
  }
  if (!data.empty() && data.back() == '\n') data.pop_back();
  return data;
}

void Delete(const KeyName& key, const std::string* name) {
  Registry registry(key.root);
  if (name) {
    if (!registry.OpenKey(key.path, false) || !registry.DeleteValue(*name))
      throw std::runtime_error("no such value: " + *name);
  } else if (!registry.DeleteKey(key.path)) {
    throw std::runtime_error("no such key: " + key.path);
  }
}

int Usage(std::ostream& out) {
  out << "Usage:\n"
         "  kestrin-reg query KEY [-s]\n"
         "  kestrin-reg add KEY [-v NAME] -t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY -d DATA|-\n"
         "  kestrin-reg delete KEY [-v NAME]\n"
         "  kestrin-reg export KEY [FILE]\n"
         "  kestrin-reg import [FILE]\n"
         "KEY starts with HKLM or HKCR, names are separated by \\. Without -v, add and delete\n"
         "use the key's unnamed value and the key itself. With -d - the data is read from\n"
         "standard input (less its final line feed), which keeps a secret off the command line.\n"
         "The store is $KESTRIN_ROOT/registry.db.\n";
  return 1;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage(std::cerr);
  if (args[0] == "-h" || args[0] == "--help") {
    Usage(std::cout);
    return 0;
  }
  const std::string& command = args[0];
  auto option = [&](const char* flag) -> const std::string* {
    for (std::size_t i = 2; i + 1 < args.size(); ++i)
      if (args[i] == flag) return &args[i + 1];
    return nullptr;
  };
  auto flag = [&](const char* name) {
    for (std::size_t i = 2; i < args.size(); ++i)
      if (args[i] == name) return true;
    return false;
  };
  if (command == "import") {
    if (args.size() > 1) {
      std::ifstream file(args[1]);
      if (!file) throw std::runtime_error("cannot read " + args[1]);
      Import(file);
    } else {
      Import(std::cin);
    }
    return 0;
  }
  if (args.size() < 2) throw UsageError(command + " needs a key");
  const KeyName key = ParseKey(args[1]);
  if (command == "query") {
    Registry registry(key.root);
    Query(registry, key, key.path, flag("-s"));
  } else if (command == "add") {
    const std::string* type = option("-t");
    const std::string* data = option("-d");
    if (!type || !data) throw UsageError("add needs -t TYPE and -d DATA");
    const std::string* name = option("-v");
    Add(key, name ? *name : "", *type, *data == "-" ? DataFromStandardInput() : *data);
  } else if (command == "delete") {
    Delete(key, option("-v"));
  } else if (command == "export") {
    Registry registry(key.root);
    if (args.size() > 2) {
      ExportToFile(registry, key, args[2]);
    } else {
      Export(registry, key, key.path, std::cout);
    }
  } else {
    throw UsageError("unknown command " + command);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "kestrin-reg: " << error.what() << "\n";
    return Usage(std::cerr);
  } catch (const ERegistryException& error) {
    std::cerr << "kestrin-reg: " << error.what() << " (" << error.cause() << ")\n";
  } catch (const std::exception& error) {
    std::cerr << "kestrin-reg: " << error.what() << "\n";
  }
  return 1;
}
