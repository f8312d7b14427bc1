#include "core/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store.h"
#include "store_support.h"

namespace vela::core {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

constexpr const char* kAboveRule =
    "; every directory above it must be owned by the current user or root, and one that group or others may write "
    "must have the sticky bit; so must every link on the way be owned by one of those two";

// A worker's own directory is used only as found: ours and writable by
// nobody else. Read and search bits of others are taken away; one others
// could write is refused as it is, and what it holds stays untouched.
TEST(PrivateDir, WorkerDirectoriesAreTakenOnlyAsFoundSafe) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;  // of the existing directory; 0 when none exists
    bool foreign;
    mode_t after;       // its mode once taken
    std::string fault;  // empty when taken
  };
  const std::string open_ours =
      " is writable by group or others, so what it holds may be another user's: remove it, and it is made afresh";
  const Case cases[] = {
      {"made", 0, false, 0700, ""},
      {"private", 0700, false, 0700, ""},
      {"readable by all", 0755, false, 0700, ""},
      {"group writable", 0770, false, 0770, open_ours},
      {"open to all", 0777, false, 0777, open_ours},
      {"sticky and open to all", 01777, false, 01777, open_ours},
      {"another user's", 0700, true, 0700, " is owned by another user"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // giving a directory away needs root
    const fs::path dir = tmp.path() / ("c" + std::to_string(n++)) / "vela-work";
    if (c.mode != 0) {
      fs::create_directories(dir);
      std::ofstream(dir / "planted") << "x";
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
      if (c.foreign) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto taken = prepare_private_dir(dir);
    EXPECT_EQ(mode_of(dir), c.after);
    if (c.fault.empty()) {
      EXPECT_TRUE(taken.ok()) << taken.error();
      continue;
    }
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "directory " + dir.string() + c.fault);
    EXPECT_TRUE(fs::exists(dir / "planted"));
  }
}

// Every directory above, from "/" down and through the links on the way,
// must be such that no other user could rename or replace what lies in it.
TEST(PrivateDir, DirectoriesAboveAreBeyondOtherUsers) {
  TempDir tmp;
  const fs::path t = tmp.path();
  const bool root = ::geteuid() == 0;
  for (const char* d : {"open/inner", "sticky/mine", "deep/a/b", "real", "x", "theirs"}) fs::create_directories(t / d);
  ASSERT_EQ(::chmod((t / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((t / "deep").c_str(), 0775), 0);
  fs::create_directory_symlink(t / "real", t / "link");
  fs::create_directory_symlink("../real", t / "x" / "up");
  fs::create_directory_symlink(t / "open" / "inner", t / "through-open");
  fs::create_directory_symlink("loop2", t / "loop1");
  fs::create_directory_symlink("loop1", t / "loop2");
  std::ofstream(t / "file") << "x";
  if (root) {
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    // Their link in a sticky directory: theirs to replace.
    fs::create_directory_symlink(t / "x", t / "sticky" / "their-link");
    ASSERT_EQ(::lchown((t / "sticky" / "their-link").c_str(), 65534, 65534), 0);
  }
  const auto fault = [&](const char* kind, const fs::path& at, const fs::path& dir, const char* why) {
    return std::string(kind) + " " + at.string() + ", above " + dir.string() + ", " + why + kAboveRule;
  };
  struct Case {
    fs::path dir;
    fs::path resolved;   // when accepted
    std::string refusal;  // the text when refused
    int code = 0;         // the system's error when it fails so
    bool needs_root = false;
  };
  const Case cases[] = {
      {t / "real" / "store", t / "real" / "store"},
      {t / "sticky" / "mine" / "store", t / "sticky" / "mine" / "store"},
      {t / "link" / "store", t / "real" / "store"},
      {t / "x" / "up" / "store", t / "real" / "store"},
      {t / "x" / ".." / "real" / "." / "store", t / "real" / "store"},
      {t / "open" / "store", {}, fault("directory", t / "open", t / "open" / "store",
                                       "is writable by group or others without the sticky bit")},
      {t / "deep" / "a" / "b" / "store", {}, fault("directory", t / "deep", t / "deep" / "a" / "b" / "store",
                                                   "is writable by group or others without the sticky bit")},
      {t / "through-open" / "store", {}, fault("directory", t / "open", t / "through-open" / "store",
                                               "is writable by group or others without the sticky bit")},
      {t / "theirs" / "store", {}, fault("directory", t / "theirs", t / "theirs" / "store", "is owned by another user"),
       0, true},
      {t / "sticky" / "their-link" / "store", {},
       fault("link", t / "sticky" / "their-link", t / "sticky" / "their-link" / "store", "is owned by another user"), 0,
       true},
      {t / "loop1" / "store", {}, "directory " + (t / "loop1" / "store").string() + ": " + std::strerror(ELOOP), ELOOP},
      {t / "file" / "store", {}, "directory " + (t / "file" / "store").string() + ": " + std::strerror(ENOTDIR),
       ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.needs_root && !root) continue;
    auto walked = path_above_checked(c.dir);
    auto opened = open_private_dir(c.dir, PrivateDirRule::NarrowOurs);
    if (c.refusal.empty()) {
      ASSERT_TRUE(walked.ok()) << walked.error().text;
      EXPECT_EQ(walked.value(), c.resolved);
      EXPECT_TRUE(opened.ok()) << opened.error().text;
      EXPECT_EQ(mode_of(c.resolved), 0700u);
      continue;
    }
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().text, c.refusal);
    EXPECT_EQ(walked.error().code, c.code);
    EXPECT_EQ(walked.error().above, c.code == 0);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, c.refusal);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(c.dir, ec)) << "nothing is made below a refused directory";
  }

  // The directory's own last name is not followed by the walk; opening
  // refuses it as a link.
  EXPECT_EQ(path_above_checked(t / "link").value(), t / "link");
  EXPECT_EQ(open_private_dir(t / "link", PrivateDirRule::NarrowOurs).error().text,
            "directory " + (t / "link").string() + " is a symbolic link");
  // Missing directories above are made with the mode given, each checked.
  const mode_t mask = ::umask(0);
  auto made = open_private_dir(t / "new" / "a" / "store", PrivateDirRule::OursUnwritable, 0755);
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.error().text;
  for (const fs::path& d : {t / "new", t / "new" / "a", t / "new" / "a" / "store"}) EXPECT_EQ(mode_of(d), 0755u) << d;
  // Unchecked, only the directory itself is looked at.
  EXPECT_TRUE(open_private_dir(t / "open" / "copies", PrivateDirRule::NarrowOurs, 0700, PathAbove::Unchecked).ok());
}

// No directory is made through a link that another user owns, whatever the
// rule: such a link leads wherever they like (a directory of theirs that
// this user, root say, may write). A directory of ours found beyond it is
// taken where the directories above play no part.
TEST(PrivateDir, NothingIsMadeThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path target = t / "their-dir", link = t / "their-link";
  fs::create_directories(target / "found");
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const auto made_through = [&](const fs::path& dir) {
    return "link " + link.string() + ", above " + dir.string() + ", is owned by another user: no directory is made "
           "through it";
  };
  const std::string checked_fault = "link " + link.string() + ", above %, is owned by another user" + kAboveRule;
  struct Case {
    const char* name;
    fs::path dir;
    PrivateDirRule rule;
    PathAbove above;
    bool taken;  // otherwise refused, nothing made
  };
  const Case cases[] = {
      {"checked", link / "w1", PrivateDirRule::NarrowOurs, PathAbove::Checked, false},
      {"unchecked", link / "w1", PrivateDirRule::OursUnwritable, PathAbove::Unchecked, false},
      {"unchecked, its parents missing", link / "a" / "w1", PrivateDirRule::NarrowOurs, PathAbove::Unchecked, false},
      {"unchecked, found", link / "found", PrivateDirRule::OursUnwritable, PathAbove::Unchecked, true},
      {"checked, found", link / "found", PrivateDirRule::OursUnwritable, PathAbove::Checked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_private_dir(c.dir, c.rule, 0700, c.above);
    EXPECT_EQ(opened.ok(), c.taken);
    if (!c.taken && !opened.ok()) {
      std::string expected = made_through(c.dir);
      if (c.above == PathAbove::Checked) {
        expected = checked_fault;
        expected.replace(expected.find('%'), 1, c.dir.string());
      }
      EXPECT_EQ(opened.error().text, expected);
      EXPECT_TRUE(opened.error().above);
    }
  }
  // The store's directory, which its constructor makes.
  const LocalDataStore store(link / "store");
  EXPECT_FALSE(store.put_stored("1").ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"found"}) << "made in the link's target";
}

}  // namespace
}  // namespace vela::core
