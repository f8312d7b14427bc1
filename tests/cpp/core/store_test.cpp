#include "core/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "store_support.h"

namespace vela::core {
namespace {

namespace fs = std::filesystem;
using testing_support::error_text;
using testing_support::Holds;
using testing_support::slurp;
using testing_support::TempDir;

void spit(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

Value tensor_10x3() {
  std::vector<double> v(30);
  for (int i = 0; i < 30; ++i) v[i] = i;
  return Value::tensor(std::move(v), {10, 3});
}

TEST(SliceTensorRows, RangesAndBounds) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Value v;
    uint64_t start, count;
    std::vector<uint64_t> shape;  // of the result
    std::vector<double> values;
    std::string error;  // display text; empty when the slice succeeds
  };
  std::vector<Case> cases = {
      {tensor_10x3(), 2, 3, {3, 3}, {6, 7, 8, 9, 10, 11, 12, 13, 14}, ""},
      {tensor_10x3(), 0, 10, {10, 3}, tensor_10x3().values(), ""},
      {tensor_10x3(), 10, 0, {0, 3}, {}, ""},
      {tensor_10x3(), 8, 3, {}, {}, "data store error: row range 8..11 out of bounds (total rows: 10)"},
      {tensor_10x3(), 11, 0, {}, {}, "data store error: row range 11..11 out of bounds (total rows: 10)"},
      {Value::tensor({0, 1, 2, 3}, {4}), 1, 2, {2}, {1, 2}, ""},
      // A zero trailing dimension counts as rows of one element.
      {Value::tensor({}, {5, 0}), 0, 0, {0, 0}, {}, ""},
      {Value::tensor({}, {5, 0}), 0, 1, {}, {}, "data store error: row range 0..1 out of bounds (total rows: 5)"},
      // The bound is the element count, not the first dimension.
      {Value::tensor({0, 1, 2, 3, 4, 5}, {1, 2}), 2, 1, {1, 2}, {4, 5}, ""},
      // Ranges past 64 bits are out of bounds instead of wrapping into range.
      {tensor_10x3(), kMax, 2, {}, {},
       "data store error: row range 18446744073709551615..18446744073709551617 out of bounds (total rows: 10)"},
      {tensor_10x3(), 6148914691236517206ull, 0, {}, {},
       "data store error: row range 6148914691236517206..6148914691236517206 out of bounds (total rows: 10)"},
      {Value::tensor({1, 2, 3, 4}, {1, 1ull << 32, 1ull << 32}), 0, 1, {}, {},
       "data store error: row range 0..1 out of bounds (total rows: 1)"},
      {Value::tensor({1}, {}), 0, 0, {}, {}, "data store error: cannot slice scalar tensor"},
      {Value::json(Doc()), 0, 0, {}, {}, "data store error: get_rows only works on Tensor values"},
      {Value::bytes({1}), 0, 0, {}, {}, "data store error: get_rows only works on Tensor values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.debug() + " start " + std::to_string(c.start) + " count " + std::to_string(c.count));
    auto r = slice_tensor_rows(c.v, c.start, c.count);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), VelaError::Kind::DataStore);
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().shape(), c.shape);
    EXPECT_EQ(r.value().values(), c.values);
    EXPECT_NE(r.value().shared_values().get(), c.v.shared_values().get());
  }
}

TEST(StoreMeta, FromEveryVariant) {
  struct Case {
    Value v;
    StoreMeta want;
  };
  std::vector<Case> cases = {
      {tensor_10x3(), {"tensor", 10, {3}}},
      {Value::tensor({1, 2, 3, 4}, {2, 1, 2}), {"tensor", 2, {1, 2}}},
      {Value::tensor({1, 2}, {2}), {"tensor", 2, {}}},
      // Rows come from the shape alone.
      {Value::tensor({}, {7}), {"tensor", 7, {}}},
      {Value::tensor({5}, {}), {"tensor", 0, {}}},
      {Value::json(Doc::array({Doc::u64(1), Doc::u64(2)})), {"json", 1, {}}},
      {Value(), {"empty", 0, {}}},
      {Value::bytes({1, 2, 3}), {"bytes", 3, {}}},
      {Value::object({9, 9}), {"bytes", 2, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreMeta::from_value(c.v), c.want) << c.v.debug();
}

TEST(LocalDataStore, PutGetExistsRemove) {
  TempDir dir;
  LocalDataStore store(dir.path() / "a" / "b");
  const Value v = tensor_10x3();
  const CacheKey k = CacheKey::hash_data("x");
  const fs::path file = dir.path() / "a" / "b" / k.to_hex();

  ASSERT_NE(store.config().as<StorageConfig::Local>(), nullptr);
  EXPECT_EQ(store.config().as<StorageConfig::Local>()->path, (dir.path() / "a" / "b").string());

  auto ref = store.put(k, v);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  EXPECT_EQ(ref.value(), DataRef(DataRef::Local{file.string()}));
  EXPECT_EQ(slurp(file), v.to_json());

  const DataRef cached = DataRef::Cached{k};
  for (const DataRef& r : {ref.value(), cached}) {
    auto got = store.get(r);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), v);
    EXPECT_THAT(store.exists(r), Holds(true));
  }
  auto rows = store.get_rows(cached, 2, 3);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().shape(), (std::vector<uint64_t>{3, 3}));
  EXPECT_THAT(store.meta(ref.value()), Holds(StoreMeta{"tensor", 10, {3}}));

  // A second put of the key replaces the value and answers the same ref.
  auto again = store.put(k, Value::bytes({1}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), ref.value());
  EXPECT_THAT(store.get(cached), Holds(Value::bytes({1})));

  // Removing through a Cached reference deletes the key's file.
  ASSERT_TRUE(store.remove(cached).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(store.exists(ref.value()), Holds(false));
  EXPECT_TRUE(store.remove(ref.value()).ok());  // nothing left to delete

  // A missing file fails the same way in get, get_rows and meta.
  const std::string missing = "data store error: No such file or directory";
  EXPECT_EQ(error_text(store.get(ref.value())), missing);
  EXPECT_EQ(error_text(store.get_rows(cached, 0, 1)), missing);
  EXPECT_EQ(error_text(store.meta(cached)), missing);
}

// JSON has no form for NaN and the infinities: a value holding one is kept
// as MessagePack and reads back exactly; every other file stays JSON text.
TEST(LocalDataStore, NonFiniteNumbersAreKeptExactly) {
  TempDir dir;
  LocalDataStore store(dir.path());
  const double inf = std::numeric_limits<double>::infinity();
  const Value odd = Value::tensor({1.5, std::numeric_limits<double>::quiet_NaN(), inf, -inf}, {2, 2});
  const CacheKey k = CacheKey::hash_data("odd");
  auto ref = store.put(k, odd);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  EXPECT_EQ(slurp(dir.path() / k.to_hex()), odd.to_msgpack());
  auto got = store.get(ref.value());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got.value().shape(), odd.shape());
  EXPECT_EQ(std::memcmp(got.value().values().data(), odd.values().data(), 4 * sizeof(double)), 0);

  const Value plain = Value::tensor({1.5, -0.0}, {2});
  EXPECT_TRUE(store.put(k, plain).ok());
  EXPECT_EQ(slurp(dir.path() / k.to_hex()), plain.to_json());
  EXPECT_THAT(store.get(ref.value()), Holds(plain));
}

TEST(LocalDataStore, ReferencesOfOtherKinds) {
  TempDir dir;
  LocalDataStore store(dir.path());
  const std::vector<DataRef> foreign = {DataRef::S3{"b", "k", std::nullopt}, DataRef::Stream{"e", StreamFormat::Csv},
                                        DataRef::Zarr{"b", "p", std::nullopt}};
  for (const auto& r : foreign) {
    EXPECT_EQ(error_text(store.get(r)), "data store error: Cannot get non-local DataRef from LocalDataStore");
    EXPECT_THAT(store.exists(r), Holds(false));
    EXPECT_TRUE(store.remove(r).ok());
  }
  // An Inline value is answered without touching the disk.
  const DataRef in = DataRef::Inline{Value::bytes({4, 2})};
  EXPECT_THAT(store.get(in), Holds(Value::bytes({4, 2})));
  EXPECT_THAT(store.exists(in), Holds(true));
  EXPECT_TRUE(store.remove(in).ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A Local path need not lie inside the root.
  TempDir other;
  spit(other.path() / "v", "\n{\"type\":\"Empty\"} \n");
  EXPECT_THAT(store.get(DataRef::Local{(other.path() / "v").string()}), Holds(Value()));
}

TEST(LocalDataStore, UnreadableContentAndUnusableRoot) {
  TempDir dir;
  LocalDataStore store(dir.path());
  const CacheKey k = CacheKey::hash_data("k");
  struct Case {
    std::string content, error;
  };
  std::vector<Case> cases = {
      {"{}", "data store error: missing field `type` at line 1 column 2"},
      {"{\"type\":\"Empty\"}x", "data store error: trailing characters at line 1 column 17"},
      {"", "data store error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    spit(dir.path() / k.to_hex(), c.content);
    auto r = store.get(DataRef::Cached{k});
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().kind(), VelaError::Kind::DataStore);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // A directory is no stored file: it reads as a missing one.
  fs::create_directory(dir.path() / "sub");
  EXPECT_EQ(error_text(store.get(DataRef::Local{(dir.path() / "sub").string()})),
            "data store error: No such file or directory");

  // A root below a regular file cannot be created: the store is still
  // built and its put reports the failure.
  spit(dir.path() / "file", "x");
  LocalDataStore blocked(dir.path() / "file" / "root");
  auto put = blocked.put(k, Value());
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().display(), "data store error: Not a directory");
}

// A path holding a NUL would be cut there by the system and the shorter
// path used: every road that takes a path refuses it, and the file or
// directory the text before the NUL names is neither made, read nor removed.
TEST(LocalDataStore, APathHoldingNulIsNeverCut) {
  TempDir dir;
  const fs::path kept = dir.path() / "kept";
  const Value v = Value::bytes({1, 2});
  spit(kept, v.to_stored());
  const std::string past_nul = std::string("\0", 1) + "/other";
  const LocalDataStore store(dir.path() / "store");
  const DataRef cut{DataRef::Local{kept.string() + past_nul}};
  std::string text;
  struct Case {
    std::string name;
    std::function<bool()> refused;
    fs::path cut;  // as it must be afterwards: `kept` as it was, anything else missing
  };
  const std::vector<Case> cases = {
      {"store get", [&] { return error_text(store.get(cut)) == "data store error: Invalid argument"; }, kept},
      {"store exists",
       [&] {
         const auto found = store.exists(cut);
         return found.ok() && !found.value();
       },
       kept},
      {"store remove", [&] { return store.remove(cut).ok(); }, kept},
      {"read", [&] { return store_io::read_file_errno(kept.string() + past_nul, text) == EINVAL; }, kept},
      {"write", [&] { return store_io::write_file_errno(dir.path() / ("w" + past_nul), "x") == EINVAL; },
       dir.path() / "w"},
      {"replace", [&] { return store_io::replace_file_errno(dir.path() / ("r" + past_nul), "x", 0600) == EINVAL; },
       dir.path() / "r"},
      {"held store root",
       [&] {
         auto opened = LocalDataStore::open(dir.path() / ("root" + past_nul));
         return !opened.ok() && opened.error().display().find("holds a NUL byte") != std::string::npos;
       },
       dir.path() / "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    if (c.cut == kept) {
      EXPECT_EQ(slurp(kept), v.to_stored());
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.cut)));
    }
  }
}

// Stored bytes put without a key are named by their hash, written whole,
// replace what the name held and leave no other file; a failure reads as
// the plain put's.
TEST(LocalDataStore, StoredBytesAreNamedByTheirHash) {
  TempDir dir;
  LocalDataStore store(dir.path());
  const std::string text = tensor_10x3().to_json();
  const fs::path file = dir.path() / CacheKey::hash_data(text).to_hex();
  spit(file, "older and longer content than the value's own text, to be replaced whole");
  for (int k = 0; k < 2; ++k) {
    auto ref = store.put_stored(text);
    ASSERT_TRUE(ref.ok()) << ref.error().display();
    EXPECT_EQ(ref.value(), DataRef(DataRef::Local{file.string()}));
    EXPECT_EQ(slurp(file), text);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THAT(store.get(DataRef::Cached{CacheKey::hash_data(text)}), Holds(tensor_10x3()));

  spit(dir.path() / "file", "x");
  LocalDataStore blocked(dir.path() / "file" / "root");
  EXPECT_EQ(error_text(blocked.put_stored(text)), "data store error: Not a directory");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A store opened for a graph is ours alone, as a cache is: workers read what
// it holds. A missing root is made readable by others (a worker of another
// user may read by reference) but writable by us only; an existing one is
// taken as it is or refused, never changed.
TEST(LocalDataStore, OpenedRootMustBeOursAlone) {
  TempDir dir;
  const std::string rule =
      "; a data store directory must be owned by the current user and writable by no one else";
  struct Case {
    const char* name;
    mode_t mode;  // of the existing root; 0 when none exists
    bool foreign;
    std::string error;  // empty when the store opens
  };
  const Case cases[] = {
      {"made with its parents", 0, false, ""},
      {"private", 0700, false, ""},
      {"readable by all", 0755, false, ""},
      {"group writable", 0775, false, " is writable by group or others"},
      {"open to all", 0777, false, " is writable by group or others"},
      {"sticky and open to all", 01777, false, " is writable by group or others"},
      {"another user's", 0755, true, " is owned by another user"},
      {"another user's, open to all", 0777, true, " is owned by another user"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // giving a directory away needs root
    const fs::path root = dir.path() / ("c" + std::to_string(n++)) / "parent" / "root";
    if (c.mode != 0) {
      fs::create_directories(root);
      ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
      if (c.foreign) ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    }
    const mode_t mask = ::umask(0);
    auto store = LocalDataStore::open(root);
    ::umask(mask);
    if (!c.error.empty()) {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().display(),
                "data store error: data store directory refused: directory " + root.string() + c.error + rule);
      EXPECT_EQ(mode_of(root), c.mode);
      EXPECT_TRUE(fs::is_empty(root));
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().display();
    for (const fs::path& d : {root.parent_path(), root}) EXPECT_EQ(mode_of(d), c.mode != 0 && d == root ? c.mode : 0755u) << d;
    // Its files keep the modes they always had.
    auto ref = store.value()->put(CacheKey::hash_data("x"), Value::bytes({1}));
    ASSERT_TRUE(ref.ok()) << ref.error().display();
    EXPECT_EQ(mode_of(root / CacheKey::hash_data("x").to_hex()), 0666u & ~mask);
  }

  const fs::path target = dir.path() / "target";
  fs::create_directories(target);
  fs::create_directory_symlink(target, dir.path() / "link");
  EXPECT_EQ(error_text(LocalDataStore::open(dir.path() / "link")),
            "data store error: data store directory refused: directory " + (dir.path() / "link").string() +
                " is a symbolic link" + rule);
  spit(dir.path() / "file", "x");
  EXPECT_EQ(error_text(LocalDataStore::open(dir.path() / "file" / "root")),
            "data store error: directory " + (dir.path() / "file" / "root").string() + ": Not a directory");
}

// The opened root is held, under its absolute path: a chdir changes
// nothing, and once its path leads elsewhere (renamed and replaced) a put
// fails before it writes, instead of handing out a reference that leads
// there too.
TEST(LocalDataStore, OpenedRootIsHeld) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto opened = LocalDataStore::open("store");
  fs::current_path(old_cwd);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const LocalDataStore& store = *opened.value();
  const fs::path root = dir.path() / "store";
  EXPECT_EQ(store.root(), root);
  EXPECT_EQ(store.config().as<StorageConfig::Local>()->path, root.string());

  const std::string text = tensor_10x3().to_json();
  const CacheKey k = CacheKey::hash_data(text);
  EXPECT_THAT(store.put_stored(text), Holds(DataRef(DataRef::Local{(root / k.to_hex()).string()})));
  EXPECT_THAT(store.get(DataRef::Cached{k}), Holds(tensor_10x3()));
  ASSERT_TRUE(store.put(CacheKey::hash_data("y"), Value::bytes({2})).ok());

  fs::rename(root, dir.path() / "moved");
  fs::create_directory(root);
  const std::string moved = "data store error: directory " + root.string() +
                            " is no longer the data store's directory: it was moved or replaced after the store was set";
  EXPECT_EQ(error_text(store.put_stored(text)), moved);
  EXPECT_EQ(error_text(store.put(CacheKey::hash_data("z"), Value::bytes({3}))), moved);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "moved"), fs::directory_iterator()), 2);
  // What the store reads by key it reads from the directory it holds.
  EXPECT_THAT(store.get(DataRef::Cached{CacheKey::hash_data("y")}), Holds(Value::bytes({2})));
  EXPECT_THAT(store.exists(DataRef::Cached{k}), Holds(true));
  ASSERT_TRUE(store.remove(DataRef::Cached{k}).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "moved" / k.to_hex()));
}

// A worker reads a reference by its path: another user who could rename a
// directory on that path could put theirs in its place. The store is
// refused when set, and a put fails before it writes, while any directory
// above it is another user's or open to others without the sticky bit.
TEST(LocalDataStore, EveryDirectoryAboveMustBeBeyondOtherUsers) {
  TempDir dir;
  const fs::path shared = dir.path() / "shared", root = shared / "mine" / "store";
  fs::create_directories(root);
  auto opened = LocalDataStore::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const LocalDataStore& store = *opened.value();
  const std::string rule =
      "; every directory above it must be owned by the current user or root, and one that group or others may "
      "write must have the sticky bit; so must every link on the way be owned by one of those two";
  const std::string open_to_others = "data store error: data store directory refused: directory " + shared.string() +
                                     ", above " + root.string() +
                                     ", is writable by group or others without the sticky bit" + rule;
  struct Case {
    const char* name;
    mode_t mode;  // of `shared`, two levels above the store
    bool foreign;
    std::string error;  // empty when the store is taken
  };
  const Case cases[] = {
      {"private", 0700, false, ""},
      {"sticky and open to all", 01777, false, ""},
      {"group writable", 0775, false, open_to_others},
      {"open to all", 0777, false, open_to_others},
      {"another user's", 0755, true,
       "data store error: data store directory refused: directory " + shared.string() + ", above " + root.string() +
           ", is owned by another user" + rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // giving a directory away needs root
    ASSERT_EQ(::chown(shared.c_str(), c.foreign ? 65534 : ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    auto again = LocalDataStore::open(root);
    auto put = store.put(CacheKey::hash_data(c.name), Value::bytes({1}));
    if (c.error.empty()) {
      EXPECT_TRUE(again.ok()) << again.error().display();
      EXPECT_TRUE(put.ok()) << put.error().display();
      continue;
    }
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), c.error);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().display(), c.error);
    EXPECT_FALSE(fs::exists(root / CacheKey::hash_data(c.name).to_hex()));
  }
  ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  // The directory itself missing: a put says so, and makes nothing.
  fs::rename(root, shared / "mine" / "gone");
  EXPECT_EQ(error_text(store.put(CacheKey::hash_data("gone"), Value::bytes({1}))),
            "data store error: directory " + root.string() +
                " is no longer the data store's directory: it was moved or replaced after the store was set");
  EXPECT_FALSE(fs::exists(root));
}

// The held root itself, opened to others (or given away) after the store was
// set: anything in it may have been replaced, so every kind of put fails
// before it writes, with the error the store's opening gives, and succeeds
// again once the directory is ours alone.
TEST(LocalDataStore, HeldRootIsCheckedAgainAtEachPut) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  auto opened = LocalDataStore::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const LocalDataStore& store = *opened.value();
  const std::string rule =
      "; a data store directory must be owned by the current user and writable by no one else";
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign;
    const char* fault;  // null when puts go on
  };
  const Case cases[] = {
      {"private", 0700, false, nullptr},
      {"group writable", 0775, false, " is writable by group or others"},
      {"open to all", 0777, false, " is writable by group or others"},
      {"sticky and open to all", 01777, false, " is writable by group or others"},
      {"another user's", 0755, true, " is owned by another user"},
  };
  const std::string text = tensor_10x3().to_json();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // giving a directory away needs root
    ASSERT_EQ(::chown(root.c_str(), c.foreign ? 65534 : ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    const auto before = std::distance(fs::directory_iterator(root), fs::directory_iterator());
    const std::vector<Result<DataRef>> puts = {
        store.put(CacheKey::hash_data(c.name), Value::bytes({1})),
        store.put_stored(CacheKey::hash_data(std::string(c.name) + "-stored"), text),
        store.put_stored(std::string(c.name) + text),
    };
    for (const auto& put : puts) {
      if (c.fault == nullptr) {
        EXPECT_TRUE(put.ok()) << put.error().display();
        continue;
      }
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().display(),
                "data store error: data store directory refused: directory " + root.string() + c.fault + rule);
    }
    const auto after = std::distance(fs::directory_iterator(root), fs::directory_iterator());
    EXPECT_EQ(after, before + (c.fault == nullptr ? 3 : 0));
    // The same directory refused when set anew, by the same words.
    if (c.fault != nullptr) EXPECT_EQ(error_text(LocalDataStore::open(root)), puts[0].error().display());
  }
  ASSERT_EQ(::chown(root.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  EXPECT_TRUE(store.put(CacheKey::hash_data("again"), Value::bytes({2})).ok());
}

// Two processes over one directory: each reads what the other wrote, also
// while both write at once.
TEST(LocalDataStore, TwoProcessesShareOneDirectory) {
  TempDir dir;
  auto key_of = [](int who, int i) { return CacheKey::hash_data("p" + std::to_string(who) + "-" + std::to_string(i)); };
  auto value_of = [](int who, int i) { return Value::tensor({double(who), double(i), 0.5}, {3}); };
  constexpr int kEach = 40;

  // Writes its own keys while the other process writes its own, then checks
  // every key of both once the other is done (signalled through a pipe).
  auto work = [&](int who, int done_out, int done_in) -> bool {
    LocalDataStore store(dir.path());
    for (int i = 0; i < kEach; ++i)
      if (!store.put(key_of(who, i), value_of(who, i)).ok()) return false;
    char b = 1;
    if (::write(done_out, &b, 1) != 1 || ::read(done_in, &b, 1) != 1) return false;
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < kEach; ++i) {
        auto got = store.get(DataRef::Cached{key_of(w, i)});
        if (!got.ok() || !(got.value() == value_of(w, i))) return false;
      }
    return true;
  };

  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(work(1, to_parent[1], to_child[0]) ? 0 : 1);
  bool ok = work(0, to_child[1], to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u * kEach);
}

}  // namespace
}  // namespace vela::core
