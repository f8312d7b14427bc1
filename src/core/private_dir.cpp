#include "core/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vela::core {

namespace {

// Each missing parent of `dir`, made with `mode`. Failures are left to the
// mkdir of `dir` itself, which reports them.
void make_parents(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : dir.parent_path()) {
    at /= part;
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

std::string shown(const std::filesystem::path& dir) { return "directory " + dir.string(); }

PrivateDirError system_error(const std::filesystem::path& dir, int e) {
  return PrivateDirError{e, shown(dir) + ": " + std::strerror(e)};
}

PrivateDirError refused(const std::filesystem::path& dir, const char* why) {
  return PrivateDirError{0, shown(dir) + why};
}

// Owned by `owner`, whatever the rule.
Result<void, PrivateDirError> check_owner(const struct stat& st, uid_t owner, const std::filesystem::path& dir) {
  if (!S_ISDIR(st.st_mode)) return PrivateDirError{ENOTDIR, shown(dir) + " is not a directory"};
  if (st.st_uid != owner) return refused(dir, " is owned by another user");
  return {};
}

}  // namespace

Result<void, PrivateDirError> check_private_dir(int fd, uid_t owner,
                                                const std::function<std::filesystem::path()>& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(name(), errno);
  if (S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0) return {};
  const std::filesystem::path dir = name();
  VELA_TRY(check_owner(st, owner, dir));
  return refused(dir, " is writable by group or others");
}

Result<store_io::Fd, PrivateDirError> open_private_dir(const std::filesystem::path& dir, PrivateDirRule rule,
                                                       mode_t made) {
  if (dir.empty()) return PrivateDirError{ENOENT, "no directory given"};
  if (dir.has_parent_path()) {
    if (rule == PrivateDirRule::OursUnwritable) {
      make_parents(dir, made);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
    }
  }
  if (::mkdir(dir.c_str(), made) != 0 && errno != EEXIST) return system_error(dir, errno);
  // Not followed: a link planted in a shared directory could lead anywhere,
  // so it is refused rather than followed. Everything below is checked on
  // this descriptor, never on the name again.
  store_io::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return refused(dir, " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return PrivateDirError{ENOTDIR, shown(dir) + " is not a directory"};
    }
    return system_error(dir, e);
  }
  if (rule == PrivateDirRule::OursUnwritable) {
    VELA_TRY(check_private_dir(fd.get(), ::geteuid(), [&] { return dir; }));
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(dir, errno);
  VELA_TRY(check_owner(st, ::geteuid(), dir));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return system_error(dir, errno);
  return fd;
}

Result<void, PrivateDirError> take_private_dir(const std::filesystem::path& dir, PrivateDirRule rule) {
  auto opened = open_private_dir(dir, rule);
  if (!opened.ok()) return std::move(opened).error();
  return {};
}

Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  auto taken = take_private_dir(dir, PrivateDirRule::NarrowOurs);
  if (!taken.ok()) return std::move(taken).error().text;
  return {};
}

}  // namespace vela::core
