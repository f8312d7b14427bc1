#include "runtime/cache_local.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/log.h"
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

VelaError io_error(const std::error_code& ec) { return VelaError::io(ec.value(), ec.message()); }

using core::store_io::path_exists;

Result<std::string> read_text(const fs::path& p) {
  std::string out;
  if (int e = core::store_io::read_file_errno(p, out)) return VelaError::io_errno(e);
  if (!core::text::valid_utf8(out)) return VelaError::io(EILSEQ, "stream did not contain valid UTF-8");
  return out;
}

// Writes under a name of its own beside the target and renames it into
// place: readers and other processes see the old file or the new one,
// never a partly written one.
Status write_replace(const fs::path& p, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = p;
  tmp.replace_filename("." + p.filename().native() + "." + std::to_string(::getpid()) + "." +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
  if (int e = core::store_io::write_file_errno(tmp, data)) {
    ::unlink(tmp.c_str());
    return VelaError::io_errno(e);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return VelaError::io_errno(e);
  }
  return {};
}

Status remove_if_present(const fs::path& p) {
  if (!path_exists(p)) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return VelaError::io_errno(errno);
  return {};
}

// An entry file: absent when nothing is there, Io when it cannot be read as
// UTF-8 text, Cache (with `what` and the reader's text) when it does not parse.
template <class T>
Result<std::optional<T>> read_entry_file(const fs::path& p, std::string_view what) {
  if (!path_exists(p)) return std::optional<T>();
  VELA_ASSIGN_OR_RETURN(std::string text, read_text(p));
  auto parsed = T::from_json(text);
  if (!parsed.ok()) return VelaError::cache(std::string(what) + std::move(parsed).error());
  return std::optional<T>(std::move(parsed).value());
}

}  // namespace

Result<LocalCache> LocalCache::create(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return io_error(ec);
  // create_directories accepts an existing root only when it is a directory.
  if (!fs::is_directory(root, ec)) return io_error(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  return LocalCache(std::move(root));
}

fs::path LocalCache::key_path(const CacheKey& key) const {
  const std::string h = key.to_hex();
  return root_ / h.substr(0, 2) / h.substr(2, 2) / (h + ".json");
}

fs::path LocalCache::meta_path(const CacheKey& key) const {
  const std::string h = key.to_hex();
  return root_ / h.substr(0, 2) / h.substr(2, 2) / (h + ".meta.json");
}

Result<std::optional<Value>> LocalCache::get(const CacheKey& key) const {
  return read_entry_file<Value>(key_path(key), "deserialize error: ");
}

Status LocalCache::put(const CacheKey& key, const Value& value) const {
  const fs::path p = key_path(key);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return io_error(ec);

  if (!value.all_finite()) {
    // JSON writes a non-finite float as null, which no reader takes back.
    // Storing it would turn every later get of this key into a deserialize
    // error, i.e. a permanent failure instead of a recomputation. Keep
    // nothing, not even an older entry the put was meant to replace.
    VELA_LOG(Warn, kTarget, "value not cached: a non-finite tensor element cannot be stored as JSON",
             {{"key", key.to_hex()}});
    VELA_TRY(remove(key));
    return {};
  }

  const std::string text = value.to_json();
  VELA_TRY(write_replace(p, text));

  EntryMeta meta;
  meta.key = key;
  meta.size_bytes = text.size();
  meta.created_at = core::UtcTime::now();
  meta.last_accessed = core::UtcTime::now();
  meta.origin = core::Origin::computed({}, {});
  return write_replace(meta_path(key), meta.to_json());
}

Result<bool> LocalCache::exists(const CacheKey& key) const { return path_exists(key_path(key)); }

Status LocalCache::remove(const CacheKey& key) const {
  VELA_TRY(remove_if_present(key_path(key)));
  return remove_if_present(meta_path(key));
}

Result<std::optional<EntryMeta>> LocalCache::metadata(const CacheKey& key) const {
  return read_entry_file<EntryMeta>(meta_path(key), "meta deserialize error: ");
}

}  // namespace vela::runtime
