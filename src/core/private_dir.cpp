#include "core/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

namespace vela::core {

namespace {

std::string shown(const std::filesystem::path& dir) { return "directory " + dir.string(); }

PrivateDirError system_error(const std::filesystem::path& dir, int e) {
  return PrivateDirError{e, shown(dir) + ": " + std::strerror(e)};
}

PrivateDirError refused(const std::filesystem::path& dir, const char* why) {
  return PrivateDirError{0, shown(dir) + why};
}

// Owned by `owner` and writable by nobody else.
bool ours_alone(const struct stat& st, uid_t owner) {
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
}

// Why a directory that is not ours alone is refused; `open_why` when it is
// ours but writable by others.
PrivateDirError refusal(const struct stat& st, uid_t owner, const std::filesystem::path& dir, const char* open_why) {
  if (!S_ISDIR(st.st_mode)) return PrivateDirError{ENOTDIR, shown(dir) + " is not a directory"};
  if (st.st_uid != owner) return refused(dir, " is owned by another user");
  return refused(dir, open_why);
}

constexpr const char* kOpen = " is writable by group or others";
// A directory of ours that others could write is never narrowed and used:
// it is removed, by whoever runs this, and made again.
constexpr const char* kOpenOurs =
    " is writable by group or others, so what it holds may be another user's: remove it, and it is made afresh";

// Links followed on one walk before it is given up, as the system does.
constexpr int kMaxLinks = 40;

constexpr const char* kAboveRule =
    "; every directory above it must be owned by the current user or root, and one that group or others may write "
    "must have the sticky bit; so must every link on the way be owned by one of those two";

// Why another user could rename or replace what lies below the directory
// or link `st`, or null.
const char* above_fault(const struct stat& st, uid_t us) {
  if (st.st_uid != us && st.st_uid != 0) return " is owned by another user";
  if (S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return " is writable by group or others without the sticky bit";
  return nullptr;
}

PrivateDirError refused_above(const std::string& at, const struct stat& st, const std::filesystem::path& dir,
                              const char* why) {
  return PrivateDirError{0,
                         (S_ISLNK(st.st_mode) ? "link " : "directory ") + at + ", above " + dir.string() + "," + why +
                             kAboveRule,
                         true};
}

// The names to walk in `p`: "" and "." change nothing.
void push_parts(std::deque<std::string>& todo, const std::filesystem::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.native());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// Where a walk to a directory has led.
struct Walked {
  std::filesystem::path path;  // `dir`'s, links resolved, its last name not looked at
  std::string foreign_link;    // a link of another user passed on the way; "" for none
};

// Nothing is made beyond a link that another user owns: they choose where
// it leads, and what is made there would be made where they like.
PrivateDirError made_through(const std::string& link, const std::filesystem::path& dir) {
  return PrivateDirError{0,
                         "link " + link + ", above " + dir.string() +
                             ", is owned by another user: no directory is made through it",
                         true};
}

// The walk to `given`, name by name, never following a link without reading
// it first. With `checked`, it is path_above_checked(): each directory is
// checked before anything in it is looked at, so that once checked it
// cannot be changed under the walk. Without, only what it makes is judged:
// nothing is made beyond a link of another user. With `make`, a missing
// directory above is made with that mode first.
Result<Walked, PrivateDirError> walk_above(const std::filesystem::path& given, const mode_t* make, bool checked) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(given, ec);
  if (ec) return PrivateDirError{ec.value(), shown(given) + ": " + ec.message()};
  const uid_t us = ::geteuid();
  struct stat st {};
  if (::lstat("/", &st) != 0) return system_error(dir, errno);
  if (const char* why = above_fault(st, us); why != nullptr && checked) return refused_above("/", st, dir, why);

  std::deque<std::string> todo;
  push_parts(todo, dir);
  std::string at;            // the directory reached, "" for "/"
  std::vector<size_t> ends;  // the length of `at` before each name, for ".."
  int links = 0;
  std::string foreign;  // the first link of another user passed
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (!ends.empty()) {
        at.resize(ends.back());
        ends.pop_back();
      }
      continue;
    }
    const std::string next = at + "/" + name;
    if (todo.empty()) return Walked{next, foreign};  // `dir` itself: the caller's
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || make == nullptr) return system_error(dir, errno);
      if (!foreign.empty()) return made_through(foreign, dir);
      if (::mkdir(next.c_str(), *make) != 0 && errno != EEXIST) return system_error(dir, errno);
      if (::lstat(next.c_str(), &st) != 0) return system_error(dir, errno);
    }
    if (const char* why = above_fault(st, us); why != nullptr && checked) return refused_above(next, st, dir, why);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != us && st.st_uid != 0 && foreign.empty()) foreign = next;
      if (++links > kMaxLinks) return system_error(dir, ELOOP);
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0) return system_error(dir, errno);
      if (static_cast<size_t>(n) == sizeof buf) return system_error(dir, ENAMETOOLONG);
      const std::string target(buf, static_cast<size_t>(n));
      if (target.starts_with('/')) {
        at.clear();
        ends.clear();
      }
      push_parts(todo, target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return system_error(dir, ENOTDIR);
    ends.push_back(at.size());
    at = next;
  }
  // `dir` ends in "..": it is the directory reached.
  return Walked{at.empty() ? "/" : at, foreign};
}

}  // namespace

Result<std::filesystem::path, PrivateDirError> path_above_checked(const std::filesystem::path& dir) {
  auto walked = walk_above(dir, nullptr, true);
  if (!walked.ok()) return std::move(walked).error();
  return std::move(walked).value().path;
}

Result<void, PrivateDirError> check_private_dir(int fd, uid_t owner,
                                                const std::function<std::filesystem::path()>& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(name(), errno);
  if (ours_alone(st, owner)) return {};
  return refusal(st, owner, name(), kOpen);
}

Result<store_io::Fd, PrivateDirError> open_private_dir(const std::filesystem::path& given, PrivateDirRule rule,
                                                       mode_t made, PathAbove above) {
  if (given.empty()) return PrivateDirError{ENOENT, "no directory given"};
  if (store_io::cut_short(given)) return PrivateDirError{EINVAL, shown(given) + ": holds a NUL byte"};
  // `dir` is the resolved path; with the directories above checked, nobody
  // else can change it. Errors still name the path as given. Unchecked,
  // missing parents of a NarrowOurs directory are made as the file-creation
  // mask has them.
  const bool checked = above == PathAbove::Checked;
  const mode_t parents = checked || rule == PrivateDirRule::OursUnwritable ? made : 0777;
  auto walked = walk_above(given, &parents, checked);
  if (!walked.ok()) return std::move(walked).error();
  const std::filesystem::path dir = std::move(walked->path);
  // Past another user's link, a directory found is taken (by the rules
  // below); a missing one is not made.
  const bool make = walked->foreign_link.empty();
  if (make && ::mkdir(dir.c_str(), made) != 0 && errno != EEXIST) return system_error(given, errno);
  // Not followed: a link planted in a shared directory could lead anywhere,
  // so it is refused rather than followed. Everything below is checked on
  // this descriptor, never on the name again.
  store_io::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT && !make) return made_through(walked->foreign_link, given);
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return refused(given, " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return PrivateDirError{ENOTDIR, shown(given) + " is not a directory"};
    }
    return system_error(given, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(given, errno);
  const uid_t us = ::geteuid();
  if (!ours_alone(st, us)) return refusal(st, us, given, rule == PrivateDirRule::NarrowOurs ? kOpenOurs : kOpen);
  if (rule == PrivateDirRule::NarrowOurs && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return system_error(given, errno);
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
