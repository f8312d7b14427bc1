// Directories in a shared place (the system temporary directory) that hold
// what this process later trusts: unpickled values, Python environments,
// job files, uploads. They must be this user's alone.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace vela::core {

// How a directory that exists already is taken.
enum class PrivateDirRule {
  // Ours; one that others may enter is narrowed to 0700. For directories
  // this process made in a place of its own, where nobody else has written.
  NarrowOurs,
  // Ours and writable by nobody else, taken as it is (a 0755 directory stays
  // so); one others may write is refused, since anything may have been put
  // in it already. Missing parents are made 0700 as well.
  OursUnwritable,
};

struct PrivateDirError {
  int code = 0;      // the system's error; 0 when the directory breaks the rule
  std::string text;  // why, naming the path
};

// Creates `dir` with mode 0700 (missing parents as the rule says) or takes
// the one that exists, and refuses it when it is a symbolic link, is not a
// directory or is owned by another user, then applies the rule.
Result<void, PrivateDirError> take_private_dir(const std::filesystem::path& dir, PrivateDirRule rule);

// take_private_dir with NarrowOurs; the error is its text.
Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace vela::core
