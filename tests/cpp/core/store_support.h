// File helpers and a matcher shared by the data-store tests.
#pragma once

#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "core/error.h"

namespace vela::core {

namespace testing_support {

// What the stores give, as a test failure shows it: by its debug text where
// it has one.
template <class T>
std::string shown(const T& x) {
  if constexpr (requires { x.debug(); }) {
    return x.debug();
  } else {
    return ::testing::PrintToString(x);
  }
}

}  // namespace testing_support

// How a test failure shows a Result: its value, or its error's text.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << "an error: " << r.error().display();
  } else if constexpr (std::is_void_v<T>) {
    *os << "a success";
  } else {
    *os << "a value: " << testing_support::shown(r.value());
  }
}

}  // namespace vela::core

namespace vela::core::testing_support {

// Matches a Result that holds a value equal to `expected`. A failed Result
// is told by its error, where reading its value would throw an exception
// that names no cause.
MATCHER_P(Holds, expected, "holds a value equal to " + shown(expected)) {
  return arg.ok() && arg.value() == expected;
}

// The text of a Result's error, or "succeeded" for one without: the outcome
// of a call that must fail, whichever it had.
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("succeeded") : r.error().display();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh directory under the system temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "vela-store-test") {
    std::string t = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vela::core::testing_support
