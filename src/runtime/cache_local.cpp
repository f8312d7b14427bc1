#include "runtime/cache_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/private_dir.h"
#include "core/store.h"
#include "core/text.h"

namespace vela::runtime {

using core::CacheKey;
using core::EntryMeta;
using core::Result;
using core::Status;
using core::Value;
using core::VelaError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vela::runtime::cache::local";

// What the cache writes is readable by this user alone.
constexpr unsigned kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

constexpr std::string_view kRule =
    "; a cache directory must be owned by the current user and writable by no one else";

using core::PrivateDirError;
using core::store_io::Fd;

// A fault above says its own rule.
std::string refusal_text(const PrivateDirError& e) {
  return "cache directory refused: " + e.text + std::string(e.above ? "" : kRule);
}

// The directory of an entry's two files, reached from the held root
// without following a link: a link planted there is an error, never a way
// out of the cache. With `make`, missing levels are created. A level that
// is not the root owner's alone is refused (code 0) and noted, as a root
// would be refused: whoever could write it may have put anything there.
// Other failures carry the errno, and the level's path unless a read
// found it missing.
Result<Fd, PrivateDirError> entry_dir(const LocalCache::Root& root, std::string_view hex, bool make) {
  int at = root.fd.get();
  Fd dir;
  for (size_t end : {size_t{2}, size_t{4}}) {
    const std::string level(hex.substr(end - 2, 2));
    auto path = [&] { return end == 2 ? root.path / level : root.path / hex.substr(0, 2) / level; };
    const int fd = core::store_io::open_dir_at(at, level.c_str(), make, kDirMode);
    if (fd < 0) {
      const int e = -fd;
      if (e == ENOENT && !make) return PrivateDirError{e, {}};
      return PrivateDirError{e, "directory " + path().string() + ": " + std::strerror(e)};
    }
    dir = Fd(fd);
    auto checked = core::check_private_dir(dir.get(), root.owner, path);
    if (!checked.ok()) {
      PrivateDirError e = std::move(checked).error();
      if (e.code == 0 && root.warnings)
        root.warnings->note(e.text, refusal_text(e) + "; its entries count as missing and nothing is written there");
      return e;
    }
    at = dir.get();
  }
  return dir;
}

// Nothing there: the entry is absent rather than unreadable. A refused
// level holds nothing this cache reads.
bool absent(const PrivateDirError& e) { return e.code == 0 || e.code == ENOENT || e.code == ENOTDIR; }
bool absent(int e) { return e == ENOENT || e == ENOTDIR; }

// An entry file's text: absent when nothing is there, Io when it cannot be
// read as UTF-8 text or when a link stands on its way.
Result<std::optional<std::string>> read_text(const LocalCache::Root& root, std::string_view hex,
                                             const std::string& name) {
  auto dir = entry_dir(root, hex, false);
  if (!dir.ok()) {
    if (absent(dir.error())) return std::optional<std::string>();
    return VelaError::io_errno(dir.error().code);
  }
  std::string out;
  if (int e = core::store_io::read_file_at_errno(dir->get(), name.c_str(), out, O_NOFOLLOW)) {
    if (absent(e)) return std::optional<std::string>();
    return VelaError::io_errno(e);
  }
  if (!core::text::valid_utf8(out)) return VelaError::io(EILSEQ, "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(out));
}

// An entry file: absent when nothing is there, Io as read_text says, Cache
// (with `what` and the reader's text) when it does not parse.
template <class T>
Result<std::optional<T>> read_entry_file(const LocalCache::Root& root, std::string_view hex, const std::string& name,
                                         std::string_view what) {
  VELA_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text(root, hex, name));
  if (!text) return std::optional<T>();
  auto parsed = T::from_json(*text);
  if (!parsed.ok()) return VelaError::cache(std::string(what) + std::move(parsed).error());
  return std::optional<T>(std::move(parsed).value());
}

std::string value_name(const std::string& hex) { return hex + ".json"; }
std::string meta_name(const std::string& hex) { return hex + ".meta.json"; }

// A refused directory as a Cache error naming it and the rule.
VelaError refused(const PrivateDirError& e) { return VelaError::cache(refusal_text(e)); }

}  // namespace

void CacheWarnings::note(std::string about, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  if (seen_.insert(std::move(about)).second) pending_.push_back(std::move(message));
}

std::vector<std::string> CacheWarnings::take() {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(pending_, {});
}

Result<LocalCache> LocalCache::create(const fs::path& root, std::shared_ptr<CacheWarnings> warnings) {
  fs::path absolute = root;
  if (!root.empty()) {
    std::error_code ec;
    absolute = fs::absolute(root, ec);
    if (ec) return VelaError::io(ec.value(), "directory " + root.string() + ": " + ec.message());
  }
  // Its entries are unpickled into this process: a root that others own or
  // may write could hold anything. It is checked once, on the descriptor
  // the cache then keeps, and reached through that alone: the directories
  // above play no part.
  auto taken = core::open_private_dir(absolute, core::PrivateDirRule::OursUnwritable, 0700,
                                      core::PathAbove::Unchecked);
  if (!taken.ok()) {
    PrivateDirError e = std::move(taken).error();
    if (e.code != 0) return VelaError::io(e.code, std::move(e.text));
    return refused(e);
  }
  return LocalCache(Root{std::move(absolute), std::move(taken).value(), ::geteuid(), std::move(warnings)});
}

void LocalCache::not_cached(const std::string& hex, std::string about, const std::string& why) const {
  VELA_LOG(Warn, kTarget, "value not cached: " + why, {{"key", hex}});
  if (root_.warnings)
    root_.warnings->note(std::move(about), "value not cached: " + why + "; it is computed again when next needed");
}

fs::path LocalCache::key_path(const CacheKey& key) const {
  const std::string h = key.to_hex();
  return root_.path / h.substr(0, 2) / h.substr(2, 2) / value_name(h);
}

fs::path LocalCache::meta_path(const CacheKey& key) const {
  const std::string h = key.to_hex();
  return root_.path / h.substr(0, 2) / h.substr(2, 2) / meta_name(h);
}

Result<std::optional<Value>> LocalCache::get(const CacheKey& key) const {
  const std::string h = key.to_hex();
  VELA_ASSIGN_OR_RETURN(std::optional<Value> v, read_entry_file<Value>(root_, h, value_name(h), "deserialize error: "));
  // A value that reads but is not the value it claims to be (a tensor whose
  // numbers do not fill its shape) is as damaged as one that does not read.
  if (v && !v->fills_shape()) {
    const std::string shape = core::text::debug_list(v->shape(), [](uint64_t n) { return std::to_string(n); });
    return VelaError::cache("deserialize error: a tensor of shape " + shape + " holding " +
                            std::to_string(v->values().size()) + " values");
  }
  return v;
}

Status LocalCache::put(const CacheKey& key, const Value& value) const {
  const std::string h = key.to_hex();
  // Each failure is told once per cause: a full disk fails every put alike.
  auto failed = [&](int e, const std::string& why) {
    not_cached(h, "errno " + std::to_string(e), why);
    return VelaError::io_errno(e);
  };
  auto dir = entry_dir(root_, h, true);
  if (!dir.ok()) {
    if (dir.error().code != 0) return failed(dir.error().code, dir.error().text);
    VELA_LOG(Warn, kTarget, "value not cached: a directory of the cache is not this user's alone",
             {{"key", h}, {"error", dir.error().text}});
    return refused(dir.error());
  }

  if (!value.all_finite()) {
    // JSON writes a non-finite float as null, which no reader takes back.
    // Storing it would turn every later get of this key into a deserialize
    // error, i.e. a permanent failure instead of a recomputation. Keep
    // nothing, not even an older entry the put was meant to replace.
    not_cached(h, "non-finite", "a non-finite tensor element cannot be stored as JSON in " + root_.path.string());
    VELA_TRY(remove(key));
    return {};
  }

  auto not_written = [&](int e, const fs::path& file) {
    return failed(e, "file " + file.string() + ": " + std::strerror(e));
  };
  const std::string text = value.to_json();
  if (int e = core::store_io::replace_file_at_errno(dir->get(), value_name(h), text, kFileMode))
    return not_written(e, key_path(key));

  EntryMeta meta;
  meta.key = key;
  meta.size_bytes = text.size();
  meta.created_at = core::UtcTime::now();
  meta.last_accessed = core::UtcTime::now();
  meta.origin = core::Origin::computed({}, {});
  if (int e = core::store_io::replace_file_at_errno(dir->get(), meta_name(h), meta.to_json(), kFileMode))
    return not_written(e, meta_path(key));
  return {};
}

Result<bool> LocalCache::exists(const CacheKey& key) const {
  const std::string h = key.to_hex();
  auto dir = entry_dir(root_, h, false);
  if (!dir.ok()) return false;
  // Only a file counts: a link there is never taken for an entry.
  struct stat st {};
  return ::fstatat(dir->get(), value_name(h).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Status LocalCache::remove(const CacheKey& key) const {
  const std::string h = key.to_hex();
  auto dir = entry_dir(root_, h, false);
  if (!dir.ok()) {
    if (absent(dir.error())) return {};
    return VelaError::io_errno(dir.error().code);
  }
  // unlinkat removes a link itself, never what it points at.
  for (const std::string& name : {value_name(h), meta_name(h)})
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) return VelaError::io_errno(errno);
  return {};
}

Result<std::optional<EntryMeta>> LocalCache::metadata(const CacheKey& key) const {
  const std::string h = key.to_hex();
  return read_entry_file<EntryMeta>(root_, h, meta_name(h), "meta deserialize error: ");
}

}  // namespace vela::runtime
