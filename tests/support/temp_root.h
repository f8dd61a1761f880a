// A fresh, private KESTRIN_ROOT for one test: created in the system's temporary folder, named in
// the environment while the object lives, removed with everything in it afterwards.
// TempRootTest is the GoogleTest fixture form: every test of a suite gets its own root.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kestrin::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

class TempRootTest : public ::testing::Test {
 protected:
  const std::string& root() const { return root_.path(); }

 private:
  TempRoot root_;
};

}  // namespace kestrin::testing
