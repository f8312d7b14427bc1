#include "core/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vela::core {

Result<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::string("no directory given");
  const std::string shown = "directory " + dir.string();
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return shown + ": " + std::strerror(errno);
  // lstat, not stat: a link planted in a shared directory could lead
  // anywhere, so it is refused rather than followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return shown + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return shown + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return shown + " is not a directory";
  if (st.st_uid != ::geteuid()) return shown + " is owned by another user";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return shown + ": " + std::strerror(errno);
  return {};
}

}  // namespace vela::core
