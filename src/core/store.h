// Data stores: keep Values outside the process under content keys and hand
// out DataRefs through which a holder reads them back, here or in another
// process. The local store is one directory with one JSON file per key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/cache_key.h"
#include "core/data_ref.h"
#include "core/error.h"
#include "core/value.h"

namespace vela::core {

// A small summary of a stored value.
struct StoreMeta {
  std::string kind;  // "tensor", "json", "empty" or "bytes"
  uint64_t rows = 0;
  std::vector<uint64_t> row_shape;

  static StoreMeta from_value(const Value& value);
  bool operator==(const StoreMeta&) const = default;
};

// How a store is configured; built once with the store and never changed.
// It never holds credentials.
class StorageConfig {
 public:
  struct Local {
    std::string path;
    bool operator==(const Local&) const = default;
  };
  struct S3 {
    std::string bucket;
    std::string prefix;
    std::optional<std::string> region;
    std::optional<std::string> endpoint;
    bool operator==(const S3&) const = default;
  };

  StorageConfig(Local v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  StorageConfig(S3 v) : v_(std::move(v)) {}     // NOLINT

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  bool operator==(const StorageConfig&) const = default;

 private:
  std::variant<Local, S3> v_;
};

// The storage interface. Implementations are shared between threads and
// must allow concurrent calls; every failure is a DataStore error.
class DataStore {
 public:
  virtual ~DataStore() = default;
  virtual Result<DataRef> put(const CacheKey& key, const Value& value) const = 0;
  virtual Result<Value> get(const DataRef& ref) const = 0;
  virtual Result<bool> exists(const DataRef& ref) const = 0;
  virtual Status remove(const DataRef& ref) const = 0;
  virtual const StorageConfig& config() const = 0;

  // Fetch the whole value through `get`, then cut or summarise it.
  Result<Value> get_rows(const DataRef& ref, uint64_t start, uint64_t count) const;
  Result<StoreMeta> meta(const DataRef& ref) const;
};

// Rows [start, start + count) of a tensor along its first dimension, as a
// new tensor that shares nothing with `value`.
Result<Value> slice_tensor_rows(const Value& value, uint64_t start, uint64_t count);

// A path as text, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

namespace store_io {
// A file descriptor, closed with its holder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace store_io

class LocalDataStore final : public DataStore {
 public:
  // Creates `root` with its parents as open() does (none when a directory
  // above is refused); a failure shows up in later puts. The root is
  // reached by its path at each call, and one that exists is taken as it is.
  explicit LocalDataStore(std::filesystem::path root);
  // A store whose root, made absolute, is held open from here on and must be
  // ours and writable by nobody else, with no directory above it that
  // another user could rename or replace (path_above_checked()): another
  // user could otherwise replace the values a worker reads by reference. A
  // missing root is made (with its parents) 0755 less the file-creation
  // mask, so that a worker of another user on this machine may still read
  // it. Fails when the root cannot be made or opened, or is refused
  // (DataStore, naming the path, the directory at fault and the rule).
  static Result<std::shared_ptr<LocalDataStore>> open(const std::filesystem::path& root);

  Result<DataRef> put(const CacheKey& key, const Value& value) const override;
  // put, for a caller that holds the value's stored form (Value::to_stored)
  // already: a large value is not written out twice.
  Result<DataRef> put_stored(const CacheKey& key, std::string_view stored) const;
  // put_stored under CacheKey::hash_data(stored), the key the caller would
  // compute: the bytes are written while their hash is computed. `naming`,
  // when given, is told the key once the bytes are written and before the
  // file takes its name.
  Result<DataRef> put_stored(std::string_view stored,
                             const std::function<void(const CacheKey&)>& naming = {}) const;
  Result<Value> get(const DataRef& ref) const override;
  // The store's own files, by name: a stored value's file is named by its
  // key; a file still being written is a store_io::create_unique_at one
  // whose stem is "put" (a put named by the hash of its bytes) or the key.
  static std::optional<CacheKey> key_of_file(std::string_view name) { return CacheKey::from_hex(name); }
  static bool is_partial_file(std::string_view name);
  // Never fails.
  Result<bool> exists(const DataRef& ref) const override;
  // Never fails: a file that cannot be deleted is ignored.
  Status remove(const DataRef& ref) const override;
  const StorageConfig& config() const override { return config_; }

  const std::filesystem::path& root() const { return root_; }
  // A Local reference's file, links resolved, when it lies (or would lie)
  // inside the root, else nothing. Only names are resolved; no file is
  // opened.
  std::optional<std::filesystem::path> file_inside(const std::string& path) const;

 private:
  class Dir;
  // A key's file: its name in the held root, or its whole path.
  struct KeyFile {
    int dir;  // the held root, or AT_FDCWD
    std::string name;
  };
  LocalDataStore(std::filesystem::path root, store_io::Fd held);
  // The root for one write: the held one, or the root opened by its path.
  Dir dir() const;
  KeyFile key_file(const CacheKey& key) const;
  // A reference names the root by its path, which a worker reads it by: before
  // each write, a held root must still be what that path names, still ours
  // and writable by nobody else (as when it was opened), and no directory
  // above it such that another user could rename or replace it
  // (path_above_checked()); found so, the path stays so until the reference
  // is read, unless this user or root changes it.
  Status check_root_path() const;
  DataRef stored_at(const std::string& name) const;

  std::filesystem::path root_;
  StorageConfig config_;
  store_io::Fd held_;  // -1 when the root is reached by its path
  uid_t owner_ = 0;    // who a held root must belong to: the user that opened it
};

namespace store_io {
// Whether `p` holds a NUL, where the system would end it and take a shorter
// path: the helpers below refuse such a path (EINVAL), and nothing else may
// hand it to the system either.
bool cut_short(const std::filesystem::path& p);
// Helpers shared by the stores; failures are DataStore errors carrying the
// system's error text.
Result<std::string> read_file(const std::filesystem::path& p);
// Creates or truncates `p` (mode 0666 before the umask); with `exclusive`,
// creates a new file with mode 0600 and fails if one exists.
Status write_file(const std::filesystem::path& p, std::string_view data, bool exclusive = false);
// Reads a file holding one Value's stored text (whitespace around it
// allowed); _at: the file `name` in the directory open as `dir_fd`, opened
// with `flags` added (O_NOFOLLOW).
Result<Value> read_value(const std::filesystem::path& p);
Result<Value> read_value_at(int dir_fd, const char* name, int flags = 0);
// Whether a regular file exists at `p` (links followed), as the readers
// above would read it; unexaminable counts as no.
bool path_exists(const std::filesystem::path& p);
// read_file and write_file with the failure left as an errno value (0 on
// success), for callers that report it in an error kind of their own.
int read_file_errno(const std::filesystem::path& p, std::string& out);
// read_file_errno for the file `name` in the directory open as `dir_fd`,
// opened with O_RDONLY|O_NONBLOCK|O_CLOEXEC and `flags` (O_NOFOLLOW). Every
// file read goes through here: anything but a regular file (a FIFO, which
// would block) gives ENOENT, as a missing one does.
int read_file_at_errno(int dir_fd, const char* name, std::string& out, int flags = 0);
int write_file_errno(const std::filesystem::path& p, std::string_view data, bool exclusive = false);
// write_file_errno for the file `name` in the directory open as `dir_fd`,
// opened with `flags` added (O_NOFOLLOW).
int write_file_at_errno(int dir_fd, const char* name, std::string_view data, bool exclusive = false,
                        int flags = 0);
// Reads the open `fd` to its end into `out`, then closes it.
int read_fd_errno(int fd, std::string& out);
// Writes all of `data` to the open `fd`, then closes it.
int write_fd_errno(int fd, std::string_view data);

// A new file in the directory open as `dir_fd`, named `stem` and an
// unpredictable suffix, created with O_CREAT|O_EXCL|O_NOFOLLOW (nothing that
// stands there, a planted link included, is opened) and open for writing.
// Returns the descriptor and sets `name`, or returns -errno.
int create_unique_at(int dir_fd, std::string_view stem, unsigned mode, std::string& name);
// The stem of a name that create_unique_at makes, or nullopt for any other.
std::optional<std::string_view> unique_stem(std::string_view name);
// Ends a write into `tmp`, a file from create_unique_at in `dir_fd`: when
// `written` (the write's errno) is 0, renames it over `name`; on any failure
// removes it, so nothing new stands under `name`. Returns the errno, or 0.
int settle_unique_at(int dir_fd, const std::string& tmp, int written, const std::string& name);
// Writes `data` as the file `name` in the directory `dir_fd`: into a file
// from create_unique_at beside it, renamed over `name` once complete.
// Readers see the old file or the whole new one, a link standing at `name`
// is replaced rather than followed, and a failure (a full disk) leaves
// nothing new under `name` and no temporary file.
int replace_file_at_errno(int dir_fd, const std::string& name, std::string_view data, unsigned mode);
// The same for a path, whose directory is opened as given.
int replace_file_errno(const std::filesystem::path& p, std::string_view data, unsigned mode);

// The directory `name` in the directory open as `dir_fd`, opened without
// following a link (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC); with `make`, one that
// is missing is created first with `mode`. Returns the descriptor, or -errno.
int open_dir_at(int dir_fd, const char* name, bool make, unsigned mode);
// Removes everything in the directory open as `dir_fd`, each entry reached
// from its own directory's descriptor: a link is removed, never followed,
// and nothing outside is touched. What cannot be removed stays; returns the
// first failure's errno, or 0.
int empty_dir_at(int dir_fd);
}  // namespace store_io

}  // namespace vela::core
