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
  // Ours and writable by nobody else, as found; others' read and search
  // bits are then taken away (0700). One that group or others could write
  // is refused, never narrowed: whatever it holds may be another user's,
  // and narrowing it now would come too late.
  NarrowOurs,
  // Ours and writable by nobody else, taken as it is (a 0755 directory stays
  // so); one others may write is refused, since anything may have been put
  // in it already. Missing parents are made as the directory is.
  OursUnwritable,
};

// Whether the directories above are checked as well.
enum class PathAbove {
  // For a directory that others (a worker, a child process) reach by its
  // path: every directory from "/" down to it, links on the way resolved,
  // must be beyond another user's reach (path_above_checked()), or another
  // user could rename it away and put one of theirs in its place.
  Checked,
  // For a directory only ever reached through the descriptor held open.
  // Only what is made is judged: no directory is made beyond a link that
  // another user (neither this user nor root) owns, since they choose
  // where it leads; a directory found there is taken by the rule.
  Unchecked,
};

struct PrivateDirError {
  int code = 0;      // the system's error; 0 when the directory breaks the rule
  std::string text;  // why, naming the path
  bool above = false;  // the fault is in a directory above it; `text` says the rule
};

// Creates `dir` with mode `made` (0700 unless said; missing parents as the
// rule says, never through another user's link) or takes the one that
// exists, and refuses it when it is a
// symbolic link, is not a directory or is owned by another user, then
// applies the rule. The checks are made on the directory opened once
// (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC), which is returned: a caller that keeps
// it reaches the directory checked, whatever later happens to `dir`'s name.
// With PathAbove::Checked, the directories above are checked first, and
// missing ones are made with `made`, each before it is entered.
Result<store_io::Fd, PrivateDirError> open_private_dir(const std::filesystem::path& dir, PrivateDirRule rule,
                                                       mode_t made = 0700, PathAbove above = PathAbove::Checked);

// The path of `dir` (made absolute) with every link on the way to it
// resolved, once each directory above it, from "/" down, is found beyond
// the reach of other users: owned by the current user or root, and
// writable by group or others only with the sticky bit (as /tmp), which
// keeps others from renaming what is not theirs; a link met on the way must
// be owned by one of those two as well. Found so, none of them can change
// later but by this user or root. `dir`'s own last component is not looked
// at, nor followed.
Result<std::filesystem::path, PrivateDirError> path_above_checked(const std::filesystem::path& dir);

// The checks of open_private_dir with OursUnwritable (nothing is narrowed)
// on a directory open as `fd`, with `owner` as the user it must belong to
// (the current user when it was opened). `name` gives its path for the
// error, and is called only then: a caller checking on every access builds
// no path.
Result<void, PrivateDirError> check_private_dir(int fd, uid_t owner,
                                                const std::function<std::filesystem::path()>& name);

// open_private_dir, letting the directory go again.
Result<void, PrivateDirError> take_private_dir(const std::filesystem::path& dir, PrivateDirRule rule);

// take_private_dir with NarrowOurs, the directories above checked; the
// error is its text. For the worker's own directories.
Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace vela::core
