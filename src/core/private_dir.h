// Directories in a shared place (the system temporary directory) that hold
// what this process later trusts: unpickled values, Python environments,
// job files, uploads. They must be this user's alone.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace vela::core {

// Creates `dir` with mode 0700 (missing parents as the umask allows) or
// takes the one that exists, and refuses it when it is a symbolic link, is
// not a directory or is owned by another user. A directory of ours that
// others may enter is narrowed to 0700. The error says why, naming the path.
Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace vela::core
