// The on-disk cache: two compact JSON files per entry under
// root/H[0..2]/H[2..4]/ (H the key's hex form), "H.json" holding the value
// and "H.meta.json" its metadata. No index, no lock, no eviction: several
// processes sharing a root see each other's entries. Entries are unpickled
// into the reading process, so the root is this user's alone: directories
// are made 0700, files 0600, and no link below the root is followed. The
// root is held open from creation and every entry is reached from it, so a
// root renamed or replaced later, or a chdir, never leads the cache
// elsewhere.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/store.h"

namespace vela::runtime {

// What a disk cache could not do that its user should hear of, for the
// owner of the cache to show once its call is done: a directory refused,
// a value not written. Each is kept once, by what it is about (the
// directory, or the cause of a failed write); caches note from any thread.
class CacheWarnings {
 public:
  // Keeps `message` unless something `about` the same was noted before.
  void note(std::string about, std::string message);
  // What was noted since the last take, oldest first.
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<std::string> pending_;
};

class LocalCache final : public core::CacheStore {
 public:
  // Creates the root and its missing ancestors (Io on failure), or takes an
  // existing root that is ours and writable by nobody else; another user's
  // root, or one that group or others may write, is refused (Cache, naming
  // the path and the rule). A relative root is taken from the working
  // directory of the moment. What the cache later refuses or fails to write
  // is noted in `warnings`, when given.
  static core::Result<LocalCache> create(const std::filesystem::path& root,
                                         std::shared_ptr<CacheWarnings> warnings = nullptr);

  // Only one cache holds the root's descriptor: a cache is moved, never
  // copied, and a moved-from one fails every call (Io). The descriptor is
  // closed on exec; a forked child goes on using the same directory.
  LocalCache(LocalCache&&) = default;
  LocalCache& operator=(LocalCache&&) = default;

  // The root's absolute path as it was when the cache was made, for
  // messages and tests; the cache itself never opens it again.
  const std::filesystem::path& root() const { return root_.path; }
  std::filesystem::path key_path(const core::CacheKey& key) const;
  std::filesystem::path meta_path(const core::CacheKey& key) const;

  // A level directory below the root that is another user's, or that group
  // or others may write, is never used: reads find no entry there, and a
  // put fails (Cache, naming it and the rule) and logs a warning. Any call
  // that meets one notes it.
  //
  // A value that reads but does not fill its tensor shape is damaged:
  // Cache, as for text that does not parse.
  core::Result<std::optional<core::Value>> get(const core::CacheKey& key) const override;
  // Each file is written to a new file of an unpredictable name beside it
  // and renamed into place, so a reader never sees a torn file. A value whose JSON text could
  // not be read back (a non-finite tensor element becomes null) is not
  // stored: the put logs a warning and later gets report a miss. That, and
  // a write that fails (a read-only or full file system), is noted.
  core::Status put(const core::CacheKey& key, const core::Value& value) const override;
  core::Result<bool> exists(const core::CacheKey& key) const override;
  core::Status remove(const core::CacheKey& key) const override;
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey& key) const override;

  // The root as the cache holds it.
  struct Root {
    std::filesystem::path path;  // for messages
    core::store_io::Fd fd;
    uid_t owner;  // whose the root is, and so every level below it
    std::shared_ptr<CacheWarnings> warnings;  // may be null
  };

 private:
  explicit LocalCache(Root root) : root_(std::move(root)) {}
  // A value not stored because of `why`: logged, and noted once per `about`.
  void not_cached(const std::string& hex, std::string about, const std::string& why) const;
  Root root_;
};

}  // namespace vela::runtime
