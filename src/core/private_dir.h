// Directories in a shared place (the system temporary directory) that hold
// what this process later trusts: unpickled values, Python environments,
// job files, uploads. They must be this user's alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/store.h"

namespace vela::core {

// How a directory that exists already is taken.
enum class PrivateDirRule {
  // Ours; one that others may enter is narrowed to 0700. For directories
  // this process made in a place of its own, where nobody else has written.
  NarrowOurs,
  // Ours and writable by nobody else, taken as it is (a 0755 directory stays
  // so); one others may write is refused, since anything may have been put
  // in it already. Missing parents are made as the directory is.
  OursUnwritable,
};

struct PrivateDirError {
  int code = 0;      // the system's error; 0 when the directory breaks the rule
  std::string text;  // why, naming the path
};

// Creates `dir` with mode `made` (0700 unless said; missing parents as the
// rule says) or takes the one that exists, and refuses it when it is a
// symbolic link, is not a directory or is owned by another user, then
// applies the rule. The checks are made on the directory opened once
// (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC), which is returned: a caller that keeps
// it reaches the directory checked, whatever later happens to `dir`'s name.
Result<store_io::Fd, PrivateDirError> open_private_dir(const std::filesystem::path& dir, PrivateDirRule rule,
                                                       mode_t made = 0700);

// The checks of open_private_dir with OursUnwritable (nothing is narrowed)
// on a directory open as `fd`, with `owner` as the user it must belong to
// (the current user when it was opened). `name` gives its path for the
// error, and is called only then: a caller checking on every access builds
// no path.
Result<void, PrivateDirError> check_private_dir(int fd, uid_t owner,
                                                const std::function<std::filesystem::path()>& name);

// open_private_dir, letting the directory go again.
Result<void, PrivateDirError> take_private_dir(const std::filesystem::path& dir, PrivateDirRule rule);

// take_private_dir with NarrowOurs; the error is its text.
Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace vela::core
