#include "core/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vela::core {

namespace {

// Each missing parent of `dir`, made 0700. Failures are left to the mkdir
// of `dir` itself, which reports them.
void make_private_parents(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir.parent_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

Result<void, PrivateDirError> take_private_dir(const std::filesystem::path& dir, PrivateDirRule rule) {
  if (dir.empty()) return PrivateDirError{ENOENT, "no directory given"};
  const std::string shown = "directory " + dir.string();
  auto system = [&](int e) { return PrivateDirError{e, shown + ": " + std::strerror(e)}; };
  auto refused = [&](const char* why) { return PrivateDirError{0, shown + why}; };
  if (dir.has_parent_path()) {
    if (rule == PrivateDirRule::OursUnwritable) {
      make_private_parents(dir);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system(errno);
  // lstat, not stat: a link planted in a shared directory could lead
  // anywhere, so it is refused rather than followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return system(errno);
  if (S_ISLNK(st.st_mode)) return refused(" is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return PrivateDirError{ENOTDIR, shown + " is not a directory"};
  if (st.st_uid != ::geteuid()) return refused(" is owned by another user");
  if (rule == PrivateDirRule::OursUnwritable) {
    if ((st.st_mode & 022) != 0) return refused(" is writable by group or others");
  } else if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return system(errno);
  }
  return {};
}

Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  auto taken = take_private_dir(dir, PrivateDirRule::NarrowOurs);
  if (!taken.ok()) return std::move(taken).error().text;
  return {};
}

}  // namespace vela::core
