#include "core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/private_dir.h"
#include "core/text.h"
#include "core/util.h"

namespace vela::core {

namespace store_io {

namespace {
VelaError sys_error(int e) { return VelaError::data_store(std::strerror(e)); }
}  // namespace

bool cut_short(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

int read_fd_errno(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    // Large files are read straight into the result once it has room.
    ssize_t n;
    if (out.capacity() - out.size() >= sizeof buf) {
      size_t old = out.size();
      out.resize(out.capacity());
      n = ::read(fd, out.data() + old, out.size() - old);
      out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
  }
  ::close(fd);
  return 0;
}

int read_file_at_errno(int dir_fd, const char* name, std::string& out, int flags) {
  // Opening never waits (a FIFO would until a writer came), and only a
  // regular file is read: a FIFO, socket or device standing where a file is
  // expected counts as no file at all.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return errno == ENXIO ? ENOENT : errno;
  struct stat st {};
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOENT;
  if (e != 0) {
    ::close(fd);
    return e;
  }
  return read_fd_errno(fd, out);
}

int read_file_errno(const std::filesystem::path& p, std::string& out) {
  if (cut_short(p)) return EINVAL;
  return read_file_at_errno(AT_FDCWD, p.c_str(), out);
}

Result<std::string> read_file(const std::filesystem::path& p) {
  std::string out;
  if (int e = read_file_errno(p, out)) return sys_error(e);
  return out;
}

int write_fd_errno(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

int write_file_at_errno(int dir_fd, const char* name, std::string_view data, bool exclusive, int flags) {
  flags |= O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::openat(dir_fd, name, flags, exclusive ? 0600 : 0666);
  if (fd < 0) return errno;
  return write_fd_errno(fd, data);
}

int write_file_errno(const std::filesystem::path& p, std::string_view data, bool exclusive) {
  if (cut_short(p)) return EINVAL;
  return write_file_at_errno(AT_FDCWD, p.c_str(), data, exclusive);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> unique_stem(std::string_view name) {
  // "." stem "." 16 lowercase hex digits ".tmp"
  constexpr size_t kSuffix = 1 + 16 + 4;
  if (name.size() < 1 + kSuffix || !name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  const std::string_view bits = name.substr(name.size() - 20, 16);
  if (name[name.size() - kSuffix] != '.' ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return text::lower_hex_digit(c) >= 0; }))
    return std::nullopt;
  return name.substr(1, name.size() - 1 - kSuffix);
}

int create_unique_at(int dir_fd, std::string_view stem, unsigned mode, std::string& name) {
  // A name nobody can guess, so nobody can have put anything there first;
  // O_EXCL settles the rare clash, which is tried again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return -(errno ? errno : EIO);
    name.assign(".").append(stem).push_back('.');
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k, bits >>= 4) name.push_back(kHex[bits & 15]);
    name += ".tmp";
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int settle_unique_at(int dir_fd, const std::string& tmp, int written, const std::string& name) {
  if (written == 0 && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) written = errno;
  if (written != 0) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return written;
}

int replace_file_at_errno(int dir_fd, const std::string& name, std::string_view data, unsigned mode) {
  std::string tmp;
  const int fd = create_unique_at(dir_fd, name, mode, tmp);
  if (fd < 0) return -fd;
  return settle_unique_at(dir_fd, tmp, write_fd_errno(fd, data), name);
}

int replace_file_errno(const std::filesystem::path& p, std::string_view data, unsigned mode) {
  if (cut_short(p)) return EINVAL;
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno;
  return replace_file_at_errno(dir_fd.get(), p.filename().native(), data, mode);
}

int open_dir_at(int dir_fd, const char* name, bool make, unsigned mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, name, kFlags);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(dir_fd, name, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -errno;
    fd = ::openat(dir_fd, name, kFlags);
  }
  return fd < 0 ? -errno : fd;
}

int empty_dir_at(int dir_fd) {
  // One open directory a level, on the heap: a tree of any depth is walked
  // without deep recursion, and its depth is bounded by the descriptors.
  struct Level {
    DIR* dir;
    std::string name;  // in the level above; unused for the first
  };
  std::vector<Level> levels;
  int failed = 0;
  const auto fail = [&failed](int e) {
    if (failed == 0) failed = e;
  };
  // A stream over `fd` (taken over), or null with the failure noted.
  const auto stream = [&fail](int fd) -> DIR* {
    if (fd < 0) {
      fail(-fd);
      return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      fail(errno);
      ::close(fd);
    }
    return dir;
  };
  const int top = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (DIR* dir = stream(top < 0 ? -errno : top)) {
    ::rewinddir(dir);  // the duplicate shares its position with `dir_fd`
    levels.push_back({dir, {}});
  }
  while (!levels.empty()) {
    DIR* dir = levels.back().dir;
    errno = 0;
    if (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // unlinkat removes a link itself; a directory is emptied first.
      if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        fail(errno);
        continue;
      }
      std::string sub(name);
      if (DIR* below = stream(open_dir_at(::dirfd(dir), sub.c_str(), false, 0)))
        levels.push_back({below, std::move(sub)});
      continue;
    }
    if (errno != 0) fail(errno);
    Level done = std::move(levels.back());
    levels.pop_back();
    ::closedir(done.dir);
    if (levels.empty()) break;
    if (::unlinkat(::dirfd(levels.back().dir), done.name.c_str(), AT_REMOVEDIR) != 0) fail(errno);
  }
  return failed;
}

Status write_file(const std::filesystem::path& p, std::string_view data, bool exclusive) {
  if (int e = write_file_errno(p, data, exclusive)) return sys_error(e);
  return {};
}

Result<Value> read_value_at(int dir_fd, const char* name, int flags) {
  std::string text;
  if (int e = read_file_at_errno(dir_fd, name, text, flags)) return sys_error(e);
  auto v = Value::from_stored(text);
  if (!v.ok()) return VelaError::data_store(std::move(v).error());
  return std::move(v).value();
}

Result<Value> read_value(const std::filesystem::path& p) {
  if (cut_short(p)) return sys_error(EINVAL);
  return read_value_at(AT_FDCWD, p.c_str());
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return !cut_short(p) && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace store_io

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// ---------------------------------------------------------------- StoreMeta

StoreMeta StoreMeta::from_value(const Value& value) {
  StoreMeta m;
  switch (value.kind()) {
    case Value::Kind::Tensor: {
      const auto& shape = value.shape();
      m.kind = "tensor";
      m.rows = shape.empty() ? 0 : shape[0];
      if (shape.size() >= 2) m.row_shape.assign(shape.begin() + 1, shape.end());
      break;
    }
    case Value::Kind::Json:
      m.kind = "json";
      m.rows = 1;
      break;
    case Value::Kind::Empty:
      m.kind = "empty";
      m.rows = 0;
      break;
    case Value::Kind::Bytes:
    case Value::Kind::Object:
      m.kind = "bytes";
      m.rows = value.data().size();
      break;
  }
  return m;
}

// ---------------------------------------------------------------- slicing

namespace {

// Decimal text of a sum that may not fit in 64 bits.
__extension__ using u128 = unsigned __int128;

std::string sum_text(uint64_t a, uint64_t b) {
  u128 v = static_cast<u128>(a) + b;
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

Result<Value> slice_tensor_rows(const Value& value, uint64_t start, uint64_t count) {
  if (!value.is_tensor()) return VelaError::data_store("get_rows only works on Tensor values");
  const auto& shape = value.shape();
  if (shape.empty()) return VelaError::data_store("cannot slice scalar tensor");
  const auto& values = value.values();

  // Row size: product of the trailing dimensions, 1 when that product is 0.
  // A product past 64 bits only matters when at least one row is asked for,
  // and then it exceeds any element count.
  bool zero = false;
  for (size_t d = 1; d < shape.size(); ++d) zero = zero || shape[d] == 0;
  uint64_t row_size = 1;
  bool row_overflow = false;
  if (!zero)
    for (size_t d = 1; d < shape.size(); ++d) row_overflow |= __builtin_mul_overflow(row_size, shape[d], &row_size);
  if (zero) row_size = 1;

  // Checked arithmetic: a range whose end or element offset passes 64 bits
  // is out of bounds, never wrapped into range.
  uint64_t end = 0, need = 0;
  bool overflow = __builtin_add_overflow(start, count, &end);
  if (!overflow && end != 0) overflow = row_overflow || __builtin_mul_overflow(row_size, end, &need);
  if (overflow || need > values.size()) {
    std::string m = "row range ";
    text::append_u64(m, start);
    m += "..";
    m += sum_text(start, count);
    m += " out of bounds (total rows: ";
    text::append_u64(m, shape[0]);
    m += ")";
    return VelaError::data_store(std::move(m));
  }
  // Here start * row_size <= need, so neither product overflows.
  std::vector<double> out;
  if (end != 0) {
    auto first = values.begin() + static_cast<std::ptrdiff_t>(start * row_size);
    out.assign(first, first + static_cast<std::ptrdiff_t>(count * row_size));
  }
  std::vector<uint64_t> out_shape = shape;
  out_shape[0] = count;
  return Value::tensor(std::move(out), std::move(out_shape));
}

// ---------------------------------------------------------------- DataStore

Result<Value> DataStore::get_rows(const DataRef& ref, uint64_t start, uint64_t count) const {
  VELA_ASSIGN_OR_RETURN(Value v, get(ref));
  return slice_tensor_rows(v, start, count);
}

Result<StoreMeta> DataStore::meta(const DataRef& ref) const {
  VELA_ASSIGN_OR_RETURN(Value v, get(ref));
  return StoreMeta::from_value(v);
}

// ---------------------------------------------------------------- LocalDataStore

namespace {

// The stem of the file a put named by the hash of its bytes writes into.
constexpr std::string_view kPutStem = "put";

constexpr std::string_view kRule =
    "; a data store directory must be owned by the current user and writable by no one else";

VelaError refusal(PrivateDirError e) {
  if (e.code != 0) return VelaError::data_store(std::move(e.text));
  // A fault above says its own rule.
  return VelaError::data_store("data store directory refused: " + e.text + std::string(e.above ? "" : kRule));
}

}  // namespace

class LocalDataStore::Dir {
 public:
  Dir(int held, const std::filesystem::path& root)
      : opened_(held >= 0 ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        fd_(held >= 0 ? held : opened_.get()) {}
  // -1 (errno set) when the root could not be opened.
  int get() const { return fd_; }

 private:
  store_io::Fd opened_;
  int fd_;
};

LocalDataStore::LocalDataStore(std::filesystem::path root)
    : root_(std::move(root)), config_(StorageConfig::Local{path_text(root_)}) {
  // Made as open() makes it, so never through a directory or link that
  // another user could have put on the way; a failure, or a refusal,
  // surfaces in put.
  (void)open_private_dir(root_, PrivateDirRule::OursUnwritable, 0755);
}

LocalDataStore::LocalDataStore(std::filesystem::path root, store_io::Fd held)
    : root_(std::move(root)), config_(StorageConfig::Local{path_text(root_)}), held_(std::move(held)),
      owner_(::geteuid()) {}

Result<std::shared_ptr<LocalDataStore>> LocalDataStore::open(const std::filesystem::path& root) {
  // Absolute, so that the references handed out name this directory for a
  // reader in another working directory, and a later chdir changes nothing.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) return VelaError::data_store("directory " + path_text(root) + ": " + ec.message());
  auto held = open_private_dir(absolute, PrivateDirRule::OursUnwritable, 0755);
  if (!held.ok()) return refusal(std::move(held).error());
  return std::shared_ptr<LocalDataStore>(new LocalDataStore(std::move(absolute), std::move(held).value()));
}

LocalDataStore::Dir LocalDataStore::dir() const { return Dir(held_.get(), root_); }

Status LocalDataStore::check_root_path() const {
  if (held_.get() < 0) return {};
  auto path = path_above_checked(root_);
  if (!path.ok()) return refusal(std::move(path).error());
  struct stat held {}, named {};
  if (::fstat(held_.get(), &held) == 0 && ::lstat(path->c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    // The directory itself, by the rule it was taken by: made writable by
    // others since, anything in it may have been replaced.
    auto ours = check_private_dir(held_.get(), owner_, [this] { return root_; });
    if (!ours.ok()) return refusal(std::move(ours).error());
    return {};
  }
  return VelaError::data_store("directory " + path_text(root_) +
                               " is no longer the data store's directory: it was moved or replaced after the store "
                               "was set");
}

std::optional<std::filesystem::path> LocalDataStore::file_inside(const std::string& path) const {
  if (store_io::cut_short(path)) return std::nullopt;
  std::error_code ec;
  const auto base = std::filesystem::canonical(root_, ec);
  if (ec) return std::nullopt;
  // A missing file counts where its directory lies.
  const auto file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  const auto rel = file.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return file;
}

DataRef LocalDataStore::stored_at(const std::string& name) const {
  return DataRef(DataRef::Local{path_text(root_ / name)});
}

Result<DataRef> LocalDataStore::put(const CacheKey& key, const Value& value) const {
  return put_stored(key, value.to_stored());
}

Result<DataRef> LocalDataStore::put_stored(const CacheKey& key, std::string_view stored) const {
  VELA_TRY(check_root_path());
  const Dir root = dir();
  if (root.get() < 0) return VelaError::data_store(std::strerror(errno));
  const std::string name = key.to_hex();
  if (int e = store_io::replace_file_at_errno(root.get(), name, stored, 0666))
    return VelaError::data_store(std::strerror(e));
  return stored_at(name);
}

Result<DataRef> LocalDataStore::put_stored(std::string_view stored,
                                           const std::function<void(const CacheKey&)>& naming) const {
  // The bytes go to a new file of an unpredictable name while the hash that
  // names them is computed, then the file takes that name: as every put,
  // a failure leaves nothing under the key.
  VELA_TRY(check_root_path());
  const Dir root = dir();
  if (root.get() < 0) return VelaError::data_store(std::strerror(errno));
  std::string fresh;
  const int fd = store_io::create_unique_at(root.get(), kPutStem, 0666, fresh);
  if (fd < 0) return VelaError::data_store(std::strerror(-fd));
  int written = 0;
  bool closed = false;  // by the write, whatever its outcome
  std::optional<CacheKey> key;
  try {
    on_slices(2, 2, [&](size_t t, size_t, size_t) {
      if (t == 0) {
        closed = true;
        written = store_io::write_fd_errno(fd, stored);
      } else {
        key = CacheKey::hash_data(stored);
      }
    });
  } catch (const std::exception& e) {
    // Out of memory, say: the fresh file goes, and nothing is left open.
    if (!closed) ::close(fd);
    (void)store_io::settle_unique_at(root.get(), fresh, written != 0 ? written : ENOMEM, {});
    return VelaError::data_store(exception_text(e));
  }
  const std::string name = key->to_hex();
  if (written == 0 && naming) naming(*key);
  if (int e = store_io::settle_unique_at(root.get(), fresh, written, name)) {
    return VelaError::data_store(std::strerror(e));
  }
  return stored_at(name);
}

bool LocalDataStore::is_partial_file(std::string_view name) {
  const std::optional<std::string_view> stem = store_io::unique_stem(name);
  return stem && (*stem == kPutStem || CacheKey::from_hex(*stem));
}

LocalDataStore::KeyFile LocalDataStore::key_file(const CacheKey& key) const {
  if (held_.get() >= 0) return {held_.get(), key.to_hex()};
  return {AT_FDCWD, (root_ / key.to_hex()).native()};
}

Result<Value> LocalDataStore::get(const DataRef& ref) const {
  if (auto* l = ref.as<DataRef::Local>()) return store_io::read_value(l->path);
  if (auto* c = ref.as<DataRef::Cached>()) {
    const KeyFile file = key_file(c->cache_key);
    return store_io::read_value_at(file.dir, file.name.c_str());
  }
  if (auto* i = ref.as<DataRef::Inline>()) return i->value;
  return VelaError::data_store("Cannot get non-local DataRef from LocalDataStore");
}

Result<bool> LocalDataStore::exists(const DataRef& ref) const {
  if (auto* l = ref.as<DataRef::Local>()) return store_io::path_exists(l->path);
  if (auto* c = ref.as<DataRef::Cached>()) {
    const KeyFile file = key_file(c->cache_key);
    struct stat st {};
    return ::fstatat(file.dir, file.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }
  return ref.kind() == DataRef::Kind::Inline;
}

Status LocalDataStore::remove(const DataRef& ref) const {
  if (auto* l = ref.as<DataRef::Local>(); l && !store_io::cut_short(l->path)) ::unlink(l->path.c_str());
  if (auto* c = ref.as<DataRef::Cached>()) {
    const KeyFile file = key_file(c->cache_key);
    ::unlinkat(file.dir, file.name.c_str(), 0);
  }
  return {};
}

}  // namespace vela::core
