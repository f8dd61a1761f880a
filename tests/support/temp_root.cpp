#include "tests/support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrin::testing {

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
  if (const char* old = std::getenv("KESTRIN_ROOT")) {
    had_previous_ = true;
    previous_ = old;
  }
  setenv("KESTRIN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_previous_)
    setenv("KESTRIN_ROOT", previous_.c_str(), 1);
  else
    unsetenv("KESTRIN_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrin::testing
