#include "runtime/cache_local.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "../core/store_support.h"
#include "core/log.h"
#include "core/store.h"
#include "hang_bound.h"
#include "runtime/cache_memory.h"
#include "runtime/cache_tiered.h"

extern char** environ;

namespace vela::runtime {
namespace {

using core::CacheKey;
using core::Doc;
using core::Value;
using core::VelaError;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

class LocalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "cache";
    auto c = LocalCache::create(root_ / "nested" / "root");
    ASSERT_TRUE(c.ok()) << c.error().display();
    cache_ = std::make_unique<LocalCache>(std::move(c).value());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh directory of the test's own: a name in the shared temporary
  // directory is one another local user may make first.
  core::testing_support::TempDir tmp_{"vela-local-cache"};
  fs::path root_;
  std::unique_ptr<LocalCache> cache_;
};

const Value kTensor = Value::tensor({1.5, -2, 3}, {3});
const CacheKey kKey = CacheKey::hash_data("state");

TEST_F(LocalCacheTest, LayoutAndContents) {
  const std::string h = kKey.to_hex();
  const fs::path dir = cache_->root() / h.substr(0, 2) / h.substr(2, 2);
  EXPECT_EQ(cache_->key_path(kKey), dir / (h + ".json"));
  EXPECT_EQ(cache_->meta_path(kKey), dir / (h + ".meta.json"));

  EXPECT_FALSE(cache_->exists(kKey).value());
  EXPECT_FALSE(cache_->get(kKey).value().has_value());
  EXPECT_FALSE(cache_->metadata(kKey).value().has_value());

  ASSERT_TRUE(cache_->put(kKey, kTensor).ok());
  EXPECT_TRUE(cache_->exists(kKey).value());
  EXPECT_EQ(cache_->get(kKey).value().value(), kTensor);
  EXPECT_EQ(slurp(cache_->key_path(kKey)), kTensor.to_json());

  const std::string meta_text = slurp(cache_->meta_path(kKey));
  auto meta = cache_->metadata(kKey).value().value();
  EXPECT_EQ(meta.to_json(), meta_text);
  EXPECT_EQ(meta.key, kKey);
  EXPECT_EQ(meta.size_bytes, fs::file_size(cache_->key_path(kKey)));
  EXPECT_LE(meta.created_at, meta.last_accessed);
  EXPECT_FALSE(meta.ttl.has_value());
  EXPECT_EQ(meta.origin, core::Origin::computed("", ""));

  // Only the two entry files: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // A get neither reads nor rewrites the metadata.
  (void)cache_->get(kKey);
  EXPECT_EQ(slurp(cache_->meta_path(kKey)), meta_text);

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Value doc = Value::json(Doc::object({{"k", Doc::str("v")}}));
  ASSERT_TRUE(cache_->put(kKey, doc).ok());
  EXPECT_EQ(cache_->get(kKey).value().value(), doc);
  auto meta2 = cache_->metadata(kKey).value().value();
  EXPECT_GT(meta2.created_at, meta.created_at);
  EXPECT_EQ(meta2.size_bytes, doc.to_json().size());

  ASSERT_TRUE(cache_->remove(kKey).ok());
  ASSERT_TRUE(cache_->remove(kKey).ok());
  EXPECT_FALSE(cache_->exists(kKey).value());
  EXPECT_FALSE(fs::exists(cache_->key_path(kKey)));
  EXPECT_FALSE(fs::exists(cache_->meta_path(kKey)));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(LocalCacheTest, ValueFileRemovedByHand) {
  ASSERT_TRUE(cache_->put(kKey, kTensor).ok());
  fs::remove(cache_->key_path(kKey));
  EXPECT_FALSE(cache_->exists(kKey).value());
  EXPECT_FALSE(cache_->get(kKey).value().has_value());
  EXPECT_TRUE(cache_->metadata(kKey).value().has_value());
}

TEST_F(LocalCacheTest, DamagedFiles) {
  ASSERT_TRUE(cache_->put(kKey, kTensor).ok());
  const std::string good = kTensor.to_json();
  struct Case {
    const char* name;
    std::string value_text;
    const char* outcome;  // "ok", or the error kind with its message start
  };
  const Case cases[] = {
      {"trailing newline", good + "\n", "ok"},
      {"surrounding whitespace", " \t" + good + "\r\n ", "ok"},
      {"trailing text", good + "x", "cache error: deserialize error: "},
      {"not a value", "{}", "cache error: deserialize error: "},
      {"not utf-8", "\"\xff\xfe\"", "io error: "},
      {"shape not filled", R"({"type":"Tensor","data":{"values":[1,2,3],"shape":[2,2]}})",
       "cache error: deserialize error: a tensor of shape [2, 2] holding 3 values"},
      {"flat run without a shape", R"({"type":"Tensor","data":{"values":[1.5,-2,3],"shape":[]}})", "flat"},
  };
  for (const Case& c : cases) {
    spit(cache_->key_path(kKey), c.value_text);
    auto r = cache_->get(kKey);
    if (std::string(c.outcome) == "ok") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r.value().value(), kTensor) << c.name;
    } else if (std::string(c.outcome) == "flat") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r.value().value(), Value::tensor({1.5, -2, 3}, {})) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display().rfind(c.outcome, 0), 0u) << c.name << ": " << r.error().display();
    }
  }
  std::string meta_text = slurp(cache_->meta_path(kKey));
  std::string key_text;
  kKey.write_json(key_text);
  meta_text.replace(meta_text.find(key_text), key_text.size(), "[1]");
  spit(cache_->meta_path(kKey), meta_text);
  auto m = cache_->metadata(kKey);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), VelaError::Kind::Cache);
  EXPECT_EQ(m.error().text().rfind("meta deserialize error: invalid length 1", 0), 0u) << m.error().text();
}

TEST_F(LocalCacheTest, RootThatIsAFileIsAnIoError) {
  const fs::path file = root_ / "plain_file";
  spit(file, "x");
  auto c = LocalCache::create(file);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), VelaError::Kind::Io);
  // Entry directories that cannot be made fail the put the same way.
  auto under = LocalCache::create(root_ / "blocked");
  ASSERT_TRUE(under.ok());
  const std::string h = kKey.to_hex();
  spit(root_ / "blocked" / h.substr(0, 2), "not a directory");
  auto p = under.value().put(kKey, kTensor);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), VelaError::Kind::Io);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::string_view kRuleText =
    "; a cache directory must be owned by the current user and writable by no one else";

// Its entries are unpickled, so the root must be ours and writable by nobody
// else. A root an earlier version made in our own directory (0755, files
// 0644) is taken as it is and its entries read.
TEST_F(LocalCacheTest, RootMustBeOursAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    bool taken;
  };
  const Case cases[] = {
      {"private", 0700, true},
      {"earlier version", 0755, true},
      {"group writable", 0775, false},
      {"others writable", 0757, false},
      {"sticky and open to all", 01777, false},
  };
  for (const Case& c : cases) {
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto made = LocalCache::create(dir);
    EXPECT_EQ(mode_of(dir), c.mode) << c.name << ": the root is neither narrowed nor widened";
    if (c.taken) {
      ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().display();
      continue;
    }
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().display(), "cache error: cache directory refused: directory " + dir.string() +
                                          " is writable by group or others" + std::string(kRuleText))
        << c.name;
  }

  const fs::path old = root_ / "earlier version";
  const std::string h = kKey.to_hex();
  const fs::path level = old / h.substr(0, 2) / h.substr(2, 2);
  fs::create_directories(level);
  for (const fs::path& d : {old / h.substr(0, 2), level}) ::chmod(d.c_str(), 0755);
  spit(level / (h + ".json"), kTensor.to_json());
  ::chmod((level / (h + ".json")).c_str(), 0644);
  LocalCache earlier = LocalCache::create(old).value();
  EXPECT_EQ(earlier.get(kKey).value().value(), kTensor);
  ASSERT_TRUE(earlier.put(kKey, Value::tensor({7}, {1})).ok());
  EXPECT_EQ(earlier.get(kKey).value().value(), Value::tensor({7}, {1}));

  fs::create_directory_symlink(root_ / "private", root_ / "link");
  auto linked = LocalCache::create(root_ / "link");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().display(), "cache error: cache directory refused: directory " +
                                          (root_ / "link").string() + " is a symbolic link" + std::string(kRuleText));
}

TEST_F(LocalCacheTest, RootOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const fs::path dir = root_ / "theirs";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto made = LocalCache::create(dir);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().display(), "cache error: cache directory refused: directory " + dir.string() +
                                        " is owned by another user" + std::string(kRuleText));
}

// Directories the cache makes are 0700 and its files 0600, whatever the
// file-creation mask; nothing else is left beside an entry.
TEST_F(LocalCacheTest, WhatTheCacheWritesIsPrivate) {
  const mode_t mask = ::umask(0);
  auto made = LocalCache::create(root_ / "fresh" / "parents" / "root");
  const bool put = made.ok() && made.value().put(kKey, kTensor).ok() && made.value().put(kKey, kTensor).ok();
  ::umask(mask);
  ASSERT_TRUE(put);
  const std::string h = kKey.to_hex();
  const fs::path root = made.value().root();
  for (const fs::path& d : {root_ / "fresh", root_ / "fresh" / "parents", root, root / h.substr(0, 2),
                            root / h.substr(0, 2) / h.substr(2, 2)})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const fs::path& f : {made.value().key_path(kKey), made.value().meta_path(kKey)}) EXPECT_EQ(mode_of(f), 0600u) << f;
  EXPECT_EQ(names_in(root / h.substr(0, 2) / h.substr(2, 2)), (std::vector<std::string>{h + ".json", h + ".meta.json"}));
}

// A link planted below the root leads nowhere: nothing outside the cache is
// read, written or deleted through it. A link in a file's place is replaced
// by the entry; one in a directory's place fails the put.
TEST_F(LocalCacheTest, LinksBelowTheRootAreNeverFollowed) {
  const std::string h = kKey.to_hex();
  struct Case {
    const char* name;
    fs::path at;      // below the root
    bool directory;   // the link stands for a directory of the layout
  };
  const Case cases[] = {
      {"value file", fs::path(h.substr(0, 2)) / h.substr(2, 2) / (h + ".json"), false},
      {"metadata file", fs::path(h.substr(0, 2)) / h.substr(2, 2) / (h + ".meta.json"), false},
      {"first level", fs::path(h.substr(0, 2)), true},
      {"second level", fs::path(h.substr(0, 2)) / h.substr(2, 2), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = root_ / ("c" + std::to_string(n++));
    const fs::path outside = root_ / ("outside" + std::to_string(n));
    LocalCache cache = LocalCache::create(root).value();
    fs::create_directories(outside);
    spit(outside / "victim", "keep");
    if (c.directory) {
      fs::create_directories((root / c.at).parent_path());
      fs::create_directory_symlink(outside, root / c.at);
      // The entry's files as the link would make them appear.
      spit(outside / (h + ".json"), kTensor.to_json());
      fs::create_directories(outside / h.substr(2, 2));
      spit(outside / h.substr(2, 2) / (h + ".json"), kTensor.to_json());
    } else {
      fs::create_directories((root / c.at).parent_path());
      fs::create_symlink(outside / "victim", root / c.at);
    }
    const std::vector<std::string> before = names_in(outside);

    EXPECT_FALSE(cache.exists(kKey).value()) << c.name;
    auto got = cache.get(kKey);
    EXPECT_TRUE(!got.ok() || !got.value().has_value()) << c.name;
    auto meta = cache.metadata(kKey);
    EXPECT_TRUE(!meta.ok() || !meta.value().has_value()) << c.name;
    auto put = cache.put(kKey, Value::tensor({9}, {1}));
    EXPECT_EQ(put.ok(), !c.directory) << c.name;
    if (put.ok()) {
      EXPECT_FALSE(fs::is_symlink(root / c.at)) << c.name;
      EXPECT_EQ(cache.get(kKey).value().value(), Value::tensor({9}, {1})) << c.name;
    } else {
      EXPECT_EQ(put.error().kind(), VelaError::Kind::Io) << c.name;
    }
    (void)cache.remove(kKey);
    EXPECT_EQ(slurp(outside / "victim"), "keep") << c.name;
    EXPECT_EQ(names_in(outside), before) << c.name;
  }
}

// Runs `write` in a child whose files may not grow past 4 KiB (standing in
// for a full disk); true when the child saw the write fail.
bool fails_when_files_are_limited(const std::function<bool()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(write() ? 1 : 0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A write that fails part-way leaves nothing under the key, in the cache and
// in the local data store alike, and no temporary file either.
TEST_F(LocalCacheTest, AFailedWriteLeavesNothingBehind) {
  const Value big = Value::tensor(std::vector<double>(20000, 0.123456789), {20000});
  const std::string h = kKey.to_hex();
  const fs::path level = cache_->root() / h.substr(0, 2) / h.substr(2, 2);
  EXPECT_TRUE(fails_when_files_are_limited([&] { return cache_->put(kKey, big).ok(); }));
  EXPECT_TRUE(names_in(level).empty());

  const fs::path store_dir = root_ / "store";
  core::LocalDataStore store(store_dir);
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"value under a key", [&] { return store.put(kKey, big).ok(); }},
      {"stored form named by its hash", [&] { return store.put_stored(big.to_stored()).ok(); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_when_files_are_limited(c.write)) << c.name;
    EXPECT_TRUE(names_in(store_dir).empty()) << c.name;
  }
  ASSERT_TRUE(store.put(kKey, big).ok());
  EXPECT_EQ(names_in(store_dir), (std::vector<std::string>{h}));
}

TEST_F(LocalCacheTest, ReadersNeverSeeAPartialEntry) {
  // Large enough that writing it takes a while; readers race the writer.
  const Value big = Value::tensor(std::vector<double>(60000, 0.123456789), {60000});
  ASSERT_TRUE(cache_->put(kKey, big).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  auto fail = [&](std::string why) {
    if (failures++ == 0) {
      std::lock_guard<std::mutex> g(mu);
      first_failure = std::move(why);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto got = cache_->get(kKey);
        if (!got.ok()) fail(got.error().display());
        else if (!got.value()) fail("miss");
        auto meta = cache_->metadata(kKey);
        if (!meta.ok()) fail(meta.error().display());
      }
    });
  }
  for (int r = 0; r < 60; ++r) {
    if (!cache_->put(kKey, big).ok()) {
      fail("put failed");
      break;  // the readers must still be stopped and joined
    }
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

// Collects the warnings the cache logs.
class Collect final : public core::log::Sink {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> g(mu);
    if (e.level == core::log::Level::Warn) warnings.push_back(e.message);
  }
  std::mutex mu;
  std::vector<std::string> warnings;
};

TEST_F(LocalCacheTest, NonFiniteTensorIsNotStored) {
  auto sink = std::make_shared<Collect>();
  core::log::set_sink(sink, core::log::Level::Warn);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  for (double bad : {kNaN, kInf, -kInf}) {
    // An earlier entry under the key must not survive as a stale answer.
    ASSERT_TRUE(cache_->put(kKey, kTensor).ok());
    auto r = cache_->put(kKey, Value::tensor({1, bad}, {2}));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(cache_->exists(kKey).value());
    auto got = cache_->get(kKey);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_FALSE(got.value().has_value());
    EXPECT_FALSE(cache_->metadata(kKey).value().has_value());
  }
  core::log::set_sink(nullptr);
  EXPECT_EQ(sink->warnings.size(), 3u);
  // A finite value under the same key is stored as usual afterwards.
  ASSERT_TRUE(cache_->put(kKey, kTensor).ok());
  EXPECT_EQ(cache_->get(kKey).value().value(), kTensor);
}

// A level directory below the root that is not ours alone is never used,
// as a root would not be: whoever may write it may have put anything there.
// Its entry is not read, nothing is written or removed in it, and a put
// fails naming it, with a warning. A 0755 level of ours stays usable (see
// RootMustBeOursAlone).
TEST_F(LocalCacheTest, LevelDirectoriesNotOursAloneAreNeverUsed) {
  struct Case {
    const char* name;
    int level;  // 1 or 2
    mode_t mode;
    bool foreign;  // owned by another user
    const char* fault;
  };
  const Case cases[] = {
      {"first level group writable", 1, 0775, false, " is writable by group or others"},
      {"first level others writable", 1, 0757, false, " is writable by group or others"},
      {"second level sticky and open to all", 2, 01777, false, " is writable by group or others"},
      {"first level of another user", 1, 0755, true, " is owned by another user"},
      {"second level of another user", 2, 0700, true, " is owned by another user"},
  };
  const std::string h = kKey.to_hex();
  const Value planted = Value::tensor({9}, {1});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // giving a directory away needs root
    LocalCache cache = LocalCache::create(root_ / ("c" + std::to_string(n++))).value();
    ASSERT_TRUE(cache.put(kKey, kTensor).ok());
    spit(cache.key_path(kKey), planted.to_json());
    const fs::path level = c.level == 1 ? cache.root() / h.substr(0, 2) : cache.key_path(kKey).parent_path();
    ASSERT_EQ(::chmod(level.c_str(), c.mode), 0);
    if (c.foreign) ASSERT_EQ(::chown(level.c_str(), 65534, 65534), 0);
    const std::string meta = slurp(cache.meta_path(kKey));

    auto sink = std::make_shared<Collect>();
    core::log::set_sink(sink, core::log::Level::Warn);
    EXPECT_FALSE(cache.exists(kKey).value());
    EXPECT_FALSE(cache.get(kKey).value().has_value());
    EXPECT_FALSE(cache.metadata(kKey).value().has_value());
    auto put = cache.put(kKey, kTensor);
    EXPECT_TRUE(cache.remove(kKey).ok());
    core::log::set_sink(nullptr);

    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().display(), "cache error: cache directory refused: directory " + level.string() + c.fault +
                                         std::string(kRuleText));
    EXPECT_EQ(sink->warnings.size(), 1u);
    EXPECT_EQ(slurp(cache.key_path(kKey)), planted.to_json());
    EXPECT_EQ(slurp(cache.meta_path(kKey)), meta);
    EXPECT_EQ(names_in(cache.key_path(kKey).parent_path()), (std::vector<std::string>{h + ".json", h + ".meta.json"}));
  }
}

// What the cache refuses or cannot write reaches the owner of its warnings
// once per directory refused and once per cause of a failed write, however
// often it is met, from any call; the first one met is named.
TEST_F(LocalCacheTest, WhatCannotBeDoneIsNotedOncePerDirectoryOrCause) {
  const CacheKey other = CacheKey::hash_data("other");
  ASSERT_NE(other.to_hex().substr(0, 2), kKey.to_hex().substr(0, 2));
  const auto level_of = [](const LocalCache& c, const CacheKey& k) { return c.root() / k.to_hex().substr(0, 2); };
  const auto refuse = [](const fs::path& level) {
    fs::create_directories(level);
    ::chmod(level.c_str(), 0777);
  };
  const auto block = [](const fs::path& level) { spit(level, "not a directory"); };
  const auto calls = [](const LocalCache& c, const CacheKey& k) {
    (void)c.exists(k);
    (void)c.get(k);
    (void)c.metadata(k);
    (void)c.put(k, kTensor);
    (void)c.remove(k);
  };
  const std::string refused_end =
      " is writable by group or others" + std::string(kRuleText) +
      "; its entries count as missing and nothing is written there";
  const std::string again = "; it is computed again when next needed";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // applied to both keys' first levels
    std::function<std::string(const fs::path&)> noted;  // each note, from the level spoiled
    bool per_directory;
  };
  const Case cases[] = {
      {"level refused", refuse,
       [&](const fs::path& l) { return "cache directory refused: directory " + l.string() + refused_end; }, true},
      {"level that is a file", block,
       [&](const fs::path& l) { return "value not cached: directory " + l.string() + ": Not a directory" + again; },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto warnings = std::make_shared<CacheWarnings>();
    LocalCache cache = LocalCache::create(root_ / ("c" + std::to_string(n++)), warnings).value();
    c.spoil(level_of(cache, kKey));
    c.spoil(level_of(cache, other));
    calls(cache, kKey);
    calls(cache, kKey);
    std::vector<std::string> expected{c.noted(level_of(cache, kKey))};
    EXPECT_EQ(warnings->take(), expected);
    calls(cache, other);
    expected = c.per_directory ? std::vector<std::string>{c.noted(level_of(cache, other))} : std::vector<std::string>{};
    EXPECT_EQ(warnings->take(), expected);
    calls(cache, kKey);
    EXPECT_TRUE(warnings->take().empty());
  }

  auto warnings = std::make_shared<CacheWarnings>();
  LocalCache cache = LocalCache::create(root_ / "non-finite", warnings).value();
  for (const CacheKey& k : {kKey, other}) ASSERT_TRUE(cache.put(k, Value::tensor({1, std::nan("")}, {2})).ok());
  EXPECT_EQ(warnings->take(), std::vector<std::string>{"value not cached: a non-finite tensor element cannot be "
                                                       "stored as JSON in " + cache.root().string() + again});
}

// Changes the working directory for a scope.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

fs::path entry_below(const CacheKey& key) {
  const std::string h = key.to_hex();
  return fs::path(h.substr(0, 2)) / h.substr(2, 2) / (h + ".json");
}

// The root is checked once and held: renaming it and putting another
// directory in its place, or a chdir away from a relative root, never leads
// the cache anywhere else. Nothing is read from, written to or removed in
// the directory that took its name, not even an entry planted there.
TEST_F(LocalCacheTest, TheHeldRootIsNeverLeft) {
  const CacheKey before = CacheKey::hash_data("before"), after = CacheKey::hash_data("after");
  const Value planted = Value::tensor({9}, {1});
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative root, then a chdir" : "root renamed and replaced");
    const fs::path base = root_ / (relative ? "relative" : "renamed");
    fs::create_directories(base / "a");
    fs::create_directories(base / "b");
    InDirectory in_a(base / "a");
    auto made = LocalCache::create(relative ? fs::path("cache") : base / "a" / "cache");
    ASSERT_TRUE(made.ok()) << made.error().display();
    LocalCache cache = std::move(made).value();
    EXPECT_EQ(cache.root(), base / "a" / "cache");
    ASSERT_TRUE(cache.put(before, kTensor).ok());

    fs::path held;   // where the cache's directory is now
    fs::path other;  // the directory its path leads to now
    std::optional<InDirectory> in_b;
    if (relative) {
      in_b.emplace(base / "b");
      held = base / "a" / "cache";
      other = base / "b" / "cache";
    } else {
      held = base / "moved";
      fs::rename(base / "a" / "cache", held);
      other = base / "a" / "cache";
    }
    fs::create_directories((other / entry_below(before)).parent_path());
    spit(other / entry_below(before), planted.to_json());

    EXPECT_EQ(cache.get(before).value().value(), kTensor);
    ASSERT_TRUE(cache.put(after, kTensor).ok());
    EXPECT_EQ(slurp(held / entry_below(after)), kTensor.to_json());
    ASSERT_TRUE(cache.remove(before).ok());
    EXPECT_FALSE(fs::exists(held / entry_below(before)));
    EXPECT_EQ(names_in(other), std::vector<std::string>{before.to_hex().substr(0, 2)});
    EXPECT_EQ(slurp(other / entry_below(before)), planted.to_json());

    // Moved, the cache takes its descriptor along; the one moved from
    // reaches nothing.
    LocalCache moved = std::move(cache);
    EXPECT_TRUE(moved.exists(after).value());
    EXPECT_EQ(cache.get(after).error().kind(), VelaError::Kind::Io);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(cache.put(before, kTensor).ok());                    // NOLINT(bugprone-use-after-move)
  }
}

// What stands where a reader expects a stored file and is no regular file
// (a FIFO, which would block an open for reading until a writer came, or a
// directory) counts as no file: every cache and store read ends at once
// and finds nothing there, and the next write puts a file in its place.
TEST_F(LocalCacheTest, WhatIsNoRegularFileCountsAsAbsentAndNeverBlocks) {
  const fs::path store_root = root_ / "store";
  auto held_store = core::LocalDataStore::open(store_root);
  ASSERT_TRUE(held_store.ok()) << held_store.error().display();
  const core::LocalDataStore path_store(store_root);
  auto tiered_local = LocalCache::create(root_ / "tiered");
  ASSERT_TRUE(tiered_local.ok());
  const TieredCache tiered = TieredCache::memory_and_local(
      std::make_unique<MemoryCache>(1 << 20), std::make_unique<LocalCache>(std::move(tiered_local).value()));
  const core::DataRef cached{core::DataRef::Cached{kKey}};
  const std::string not_found = path_store.get(cached).error().display();
  const fs::path local_file = root_ / "local.json";
  const core::DataRef local{core::DataRef::Local{local_file.string()}};

  struct Case {
    std::string name;
    fs::path file;                        // replaced by what is no file
    std::function<void()> write;          // what puts the file there
    std::function<std::string()> read;    // "absent", or what the read gave
  };
  const auto absent = [](const auto& r) -> std::string {
    if (!r.ok()) return r.error().display();
    return r.value().has_value() ? "found" : "absent";
  };
  // A store's exists() says the same as its get.
  const auto store_read = [&](const core::DataStore& store, const core::DataRef& ref) -> std::string {
    auto r = store.get(ref);
    const std::string got = r.ok() ? "found" : r.error().display() == not_found ? "absent" : r.error().display();
    return store.exists(ref).value() == r.ok() ? got : got + ", yet exists() disagrees";
  };
  const std::vector<Case> cases = {
      {"local cache value", cache_->key_path(kKey), [&] { ASSERT_TRUE(cache_->put(kKey, kTensor).ok()); },
       [&] { return absent(cache_->get(kKey)); }},
      {"local cache metadata", cache_->meta_path(kKey), [&] { ASSERT_TRUE(cache_->put(kKey, kTensor).ok()); },
       [&] { return absent(cache_->metadata(kKey)); }},
      {"tiered cache value", root_ / "tiered" / entry_below(kKey),
       [&] {
         ASSERT_TRUE(tiered.put(kKey, kTensor).ok());
         ASSERT_TRUE(tiered.tiers()[0].second->remove(kKey).ok());
       },
       [&] { return absent(tiered.get(kKey)); }},
      {"held store", store_root / kKey.to_hex(), [&] { ASSERT_TRUE((*held_store)->put(kKey, kTensor).ok()); },
       [&] { return store_read(**held_store, cached); }},
      {"store by path", store_root / kKey.to_hex(), [&] { ASSERT_TRUE(path_store.put(kKey, kTensor).ok()); },
       [&] { return store_read(path_store, cached); }},
      {"store, local reference", local_file, [&] { spit(local_file, kTensor.to_stored()); },
       [&] { return store_read(path_store, local); }},
  };
  for (const bool fifo : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (fifo ? ", a FIFO" : ", a directory"));
      c.write();
      fs::remove(c.file);
      ASSERT_EQ(fifo ? ::mkfifo(c.file.c_str(), 0600) : ::mkdir(c.file.c_str(), 0700), 0) << std::strerror(errno);
      auto reading = std::async(std::launch::async, c.read);
      if (reading.wait_for(vela::testing_support::kHang) != std::future_status::ready) {
        // Blocked on the FIFO: a writer that comes and goes ends the read.
        ::close(::open(c.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ADD_FAILURE() << "the read blocked";
      }
      EXPECT_EQ(reading.get(), "absent");
      // Fitted again, a file takes its place.
      fs::remove(c.file);
      c.write();
      EXPECT_EQ(c.read(), "found");
    }
  }
}

// The other side of CrossProcess: runs in a separate process started from
// this test program, reads the parent's entry and writes one of its own.
TEST(LocalCacheChild, DISABLED_ReadAndWrite) {
  const char* root = std::getenv("VELA_TEST_CACHE_ROOT");
  ASSERT_NE(root, nullptr);
  auto c = LocalCache::create(root);
  ASSERT_TRUE(c.ok());
  auto got = c.value().get(CacheKey::hash_data("from parent"));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().has_value());
  ASSERT_EQ(*got.value(), kTensor);
  ASSERT_TRUE(c.value().put(CacheKey::hash_data("from child"), Value::bytes({1, 2, 3})).ok());
}

TEST_F(LocalCacheTest, CrossProcess) {
  ASSERT_TRUE(cache_->put(CacheKey::hash_data("from parent"), kTensor).ok());
  const std::string env_root = "VELA_TEST_CACHE_ROOT=" + cache_->root().string();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LocalCacheChild.DISABLED_ReadAndWrite"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {env_root};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's own report goes to a file, to keep this test's output clean.
  const std::string log = (root_ / "child.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << slurp(log);
  ASSERT_NE(slurp(log).find("[  PASSED  ] 1 test"), std::string::npos) << slurp(log);

  auto got = cache_->get(CacheKey::hash_data("from child"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().value(), Value::bytes({1, 2, 3}));
  EXPECT_EQ(cache_->metadata(CacheKey::hash_data("from child")).value().value().size_bytes, Value::bytes({1, 2, 3}).to_json().size());
}

}  // namespace
}  // namespace vela::runtime
