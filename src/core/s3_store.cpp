#include "core/s3_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/curl_support.h"
#include "core/log.h"
#include "core/private_dir.h"
#include "core/s3_sign.h"
#include "core/text.h"
#include "core/util.h"

namespace vela::core {

namespace {

constexpr std::string_view kTarget = "vela::core::store::s3";
// Signature scopes need a region name; S3-compatible servers that check
// signatures refuse an empty one.
constexpr std::string_view kDefaultRegion = "us-east-1";
// At most this much of an error answer's body is quoted in an error text.
constexpr size_t kMaxErrorBody = 4096;
// Idle connections kept for reuse.
constexpr size_t kMaxIdleHandles = 8;

// Local copies are files named by the object key, and a file name ends at
// its first NUL: two keys differing only after one would share a copy.
std::optional<std::string> nul_key_error(std::string_view what, std::string_view key) {
  if (key.find('\0') == std::string_view::npos) return std::nullopt;
  std::string e = std::string(what) + " holds a NUL byte: ";
  text::append_debug_str(e, key);
  return e;
}

}  // namespace

namespace s3 {

struct HttpError {
  std::string text;
};

// Blocking HTTPS requests on one bucket, signed with static credentials;
// a CurlStopScope of the calling thread ends them early.
// Thread-safe: each request runs on its own easy handle; idle handles (and
// their open connections) are pooled.
class Client {
 public:
  static Result<std::unique_ptr<Client>, std::string> create(std::string_view endpoint, std::string_view bucket,
                                                             std::string access_key, std::string secret_key,
                                                             std::optional<std::filesystem::path> ca_file,
                                                             S3DataStore::Timeouts timeouts) {
    curl_init_once();
    CURLU* u = curl_url();
    if (!u) return std::string("out of memory");
    std::string url = "https://" + std::string(endpoint) + "/";
    std::string host;
    std::string error;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
      error = "invalid endpoint \"" + std::string(endpoint) + "\": " + curl_url_strerror(rc);
    } else {
      auto part = [&](CURLUPart p) -> std::optional<std::string> {
        char* s = nullptr;
        if (curl_url_get(u, p, &s, 0) != CURLUE_OK || !s) return std::nullopt;
        std::string out(s);
        curl_free(s);
        return out;
      };
      auto path = part(CURLUPART_PATH);
      if (part(CURLUPART_USER) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT) || (path && *path != "/")) {
        error = "invalid endpoint \"" + std::string(endpoint) + "\": expected a host with an optional port";
      } else {
        host = part(CURLUPART_HOST).value_or("");
        if (auto port = part(CURLUPART_PORT)) host += ":" + *port;
      }
    }
    curl_url_cleanup(u);
    if (!error.empty()) return error;
    return std::unique_ptr<Client>(new Client(std::move(host), bucket, std::move(access_key), std::move(secret_key),
                                              std::move(ca_file), timeouts));
  }

  ~Client() {
    for (Handle h : idle_) cleanup(h);
  }

  // The body of a successful (2xx) answer; otherwise the transport's error
  // text or "HTTP status {}: {}" with the answer's body.
  Result<std::string, HttpError> request(const char* method, std::string_view object_key,
                                           std::string_view body = {}) const {
    // An empty key would address the bucket itself (listing or deleting it).
    if (object_key.empty()) return HttpError{"empty object key"};
    if (auto e = nul_key_error("object key", object_key)) return HttpError{std::move(*e)};
    auto started = std::chrono::steady_clock::now();
    const bool is_put = std::strcmp(method, "PUT") == 0;
    std::string uri = bucket_path_ + uri_encode(object_key, true);
    std::string payload_hash = sha256_hex(body);
    std::string date = amz_date(std::chrono::system_clock::now());
    SignInput in{method, uri, "", {{"host", host_}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}},
                 payload_hash, date};
    if (is_put) in.headers.emplace_back("content-type", "application/octet-stream");
    std::string auth = signer_.authorization(in);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : in.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, ("authorization: " + auth).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

    std::optional<Handle> handle = take();
    if (!handle) {
      curl_slist_free_all(headers);
      return HttpError{"cannot create an HTTP handle"};
    }
    CURL* h = handle->easy;
    std::string url = base_url_ + uri;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlBodySink sink{h, {}};
    Source source{body, 0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the signed path is sent unchanged
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
    // A stalled endpoint, or one that trickles its answer, must not hold the
    // caller for ever; Ctrl-C ends the request sooner (see curl_perform).
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(timeouts_.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlBodySink::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (is_put) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Source::read);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (std::strcmp(method, "HEAD") == 0) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(method, "GET") != 0) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    CURLcode rc = curl_perform(handle->multi, h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    give(*handle);

    VELA_LOG(Debug, kTarget, "S3 request",
             {{"method", method},
              {"key", std::string(object_key)},
              {"status", std::to_string(status)},
              {"duration_ms", std::to_string(elapsed_ms(started))}});
    if (rc == CURLE_ABORTED_BY_CALLBACK) return HttpError{"stopped: its caller gave up waiting"};
    if (rc == CURLE_OPERATION_TIMEDOUT) return HttpError{"the endpoint stalled: " + curl_error_text(rc, errbuf)};
    if (rc != CURLE_OK) return HttpError{curl_error_text(rc, errbuf)};
    if (status < 200 || status > 299) {
      std::string e = "HTTP status " + std::to_string(status);
      if (!sink.body.empty()) {
        e += ": ";
        e += text::lossy_utf8(std::string_view(sink.body).substr(0, kMaxErrorBody));
        if (sink.body.size() > kMaxErrorBody) e += "...";
      }
      return HttpError{std::move(e)};
    }
    return std::move(sink.body);
  }

 private:
  struct Source {
    std::string_view data;
    size_t off;
    static size_t read(char* buf, size_t size, size_t n, void* ud) noexcept {
      auto* s = static_cast<Source*>(ud);
      size_t k = std::min(size * n, s->data.size() - s->off);
      std::memcpy(buf, s->data.data() + s->off, k);
      s->off += k;
      return k;
    }
  };

  Client(std::string host, std::string_view bucket, std::string access_key, std::string secret_key,
         std::optional<std::filesystem::path> ca_file, S3DataStore::Timeouts timeouts)
      : host_(std::move(host)),
        base_url_("https://" + host_),
        bucket_path_("/" + uri_encode(bucket, false) + "/"),
        signer_(std::move(access_key), std::move(secret_key), std::string(kDefaultRegion)),
        ca_file_(std::move(ca_file)),
        timeouts_(timeouts) {}

  // An easy handle and the multi handle it runs on, which keeps its
  // connections for the next request.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  static void cleanup(Handle h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  }

  // Nothing when a handle cannot be made.
  std::optional<Handle> take() const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handle h{curl_handle(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      cleanup(h);
      return std::nullopt;
    }
    return h;
  }

  void give(Handle h) const {
    curl_easy_reset(h.easy);
    curl_cloexec_sockets(h.easy);
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    cleanup(h);
  }

  std::string host_;
  std::string base_url_;
  std::string bucket_path_;
  Signer signer_;
  std::optional<std::filesystem::path> ca_file_;
  S3DataStore::Timeouts timeouts_;
  mutable std::mutex mu_;
  mutable std::vector<Handle> idle_;
};

}  // namespace s3

namespace {

// The copy directory holds files that are later trusted as values (an Object
// value is unpickled), so it must be ours alone; one that others could write
// may hold theirs already. Copies are reached through the directory held
// open, never by path: the directories above play no part.
store_io::Fd open_copy_dir(const std::filesystem::path& dir) {
  auto held = open_private_dir(dir, PrivateDirRule::NarrowOurs, 0700, PathAbove::Unchecked);
  if (!held.ok()) {
    VELA_LOG(Warn, kTarget, "S3 copy directory refused; local copies are not used",
             {{"path", path_text(dir)}, {"error", held.error().text}});
    return store_io::Fd();
  }
  return std::move(held).value();
}

}  // namespace

std::filesystem::path default_s3_cache_dir(std::string_view bucket) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("vela-s3-cache-" + std::string(bucket));
}

Result<std::shared_ptr<S3DataStore>> S3DataStore::create(std::string bucket, std::string prefix, std::string endpoint,
                                                         std::string access_key, std::string secret_key,
                                                         std::filesystem::path cache_dir, Tls tls,
                                                         Timeouts timeouts) {
  if (auto e = nul_key_error("prefix", prefix)) return VelaError::data_store("S3 bucket error: " + std::move(*e));
  auto client = s3::Client::create(endpoint, bucket, std::move(access_key), std::move(secret_key),
                                   std::move(tls.ca_file), timeouts);
  if (!client.ok()) return VelaError::data_store("S3 bucket error: " + std::move(client).error());
  return std::shared_ptr<S3DataStore>(new S3DataStore(std::move(bucket), std::move(prefix), std::move(endpoint),
                                                      std::move(cache_dir), std::move(client).value()));
}

S3DataStore::S3DataStore(std::string bucket, std::string prefix, std::string endpoint,
                         std::filesystem::path cache_dir, std::unique_ptr<s3::Client> client)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      endpoint_(std::move(endpoint)),
      cache_dir_(std::move(cache_dir)),
      copies_(open_copy_dir(cache_dir_)),
      client_(std::move(client)),
      config_(StorageConfig::S3{bucket_, prefix_, std::nullopt, endpoint_}) {}

S3DataStore::~S3DataStore() = default;

std::string S3DataStore::object_key(const CacheKey& key) const { return prefix_ + key.to_hex(); }

std::string S3DataStore::debug() const {
  std::string s = "S3DataStore { bucket: ";
  text::append_debug_str(s, bucket_);
  s += ", prefix: ";
  text::append_debug_str(s, prefix_);
  s += ", endpoint: ";
  text::append_debug_str(s, endpoint_);
  s += ", cache_dir: ";
  text::append_debug_str(s, path_text(cache_dir_));
  s += " }";
  return s;
}

std::optional<std::string> S3DataStore::copy_name(std::string_view object_key) const {
  if (!keeps_copies()) return std::nullopt;
  size_t slash = object_key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? object_key : object_key.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

bool S3DataStore::has_copy(const std::string& name) const {
  struct stat st {};
  return ::fstatat(copies_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A reader never sees a partial copy. Failures are ignored: the object
// stays authoritative.
void S3DataStore::write_copy(const std::string& name, std::string_view data) const {
  (void)store_io::replace_file_at_errno(copies_.get(), name, data, 0600);
}

Result<DataRef> S3DataStore::put(const CacheKey& key, const Value& value) const {
  const std::string text = value.to_stored();
  std::string okey = object_key(key);
  auto r = client_->request("PUT", okey, text);
  if (!r.ok()) return VelaError::data_store("S3 PUT failed: " + r.error().text);
  if (keeps_copies()) write_copy(key.to_hex(), text);
  return DataRef(DataRef::S3{bucket_, std::move(okey), std::nullopt});
}

Result<Value> S3DataStore::fetch(const std::string& object_key, const std::optional<std::string>& copy,
                                 std::string_view deser_prefix) const {
  auto body = client_->request("GET", object_key);
  if (!body.ok()) return VelaError::data_store("S3 GET failed: " + body.error().text);
  auto v = Value::from_stored(body.value());
  if (!v.ok()) return VelaError::data_store(std::string(deser_prefix) + std::move(v).error());
  // Only a body that parses becomes a copy.
  if (copy) write_copy(*copy, body.value());
  return std::move(v).value();
}

Result<Value> S3DataStore::get(const DataRef& ref) const {
  // A copy that cannot be read or parsed (torn by a crash, or damaged) is
  // fetched again and replaced instead of failing every later get.
  auto from_copy_or_fetch = [&](const std::string& okey, const std::optional<std::string>& copy,
                                std::string_view deser_prefix) -> Result<Value> {
    if (copy && has_copy(*copy)) {
      auto v = store_io::read_value_at(copies_.get(), copy->c_str(), O_NOFOLLOW);
      if (v.ok()) return v;
      VELA_LOG(Debug, kTarget, "S3 local copy unreadable; fetching the object again",
               {{"path", path_text(cache_dir_ / *copy)}, {"error", v.error().text()}});
    }
    return fetch(okey, copy, deser_prefix);
  };
  if (auto* l = ref.as<DataRef::Local>()) return store_io::read_value(l->path);
  // The bucket and region of a reference are not read: objects always come
  // from this store's own bucket.
  if (auto* s = ref.as<DataRef::S3>()) {
    // Refused before the copy is looked at: the copy's name would drop the
    // part after the NUL.
    if (auto e = nul_key_error("object key", s->key)) return VelaError::data_store("S3 GET failed: " + std::move(*e));
    return from_copy_or_fetch(s->key, copy_name(s->key), "deserialize failed: ");
  }
  if (auto* c = ref.as<DataRef::Cached>()) {
    std::optional<std::string> copy;
    if (keeps_copies()) copy = c->cache_key.to_hex();
    return from_copy_or_fetch(object_key(c->cache_key), copy, "");
  }
  if (auto* i = ref.as<DataRef::Inline>()) return i->value;
  return VelaError::data_store("Unsupported DataRef type for S3DataStore");
}

Result<bool> S3DataStore::exists(const DataRef& ref) const {
  if (auto* l = ref.as<DataRef::Local>()) return store_io::path_exists(l->path);
  if (auto* s = ref.as<DataRef::S3>()) return client_->request("HEAD", s->key).ok();
  if (auto* c = ref.as<DataRef::Cached>()) {
    if (keeps_copies() && has_copy(c->cache_key.to_hex())) return true;
    return client_->request("HEAD", object_key(c->cache_key)).ok();
  }
  return ref.kind() == DataRef::Kind::Inline;
}

Status S3DataStore::remove(const DataRef& ref) const {
  if (auto* l = ref.as<DataRef::Local>()) {
    if (!store_io::cut_short(l->path)) ::unlink(l->path.c_str());
  } else if (auto* s = ref.as<DataRef::S3>()) {
    auto r = client_->request("DELETE", s->key);
    if (!r.ok()) return VelaError::data_store("S3 DELETE failed: " + r.error().text);
    if (auto copy = copy_name(s->key)) ::unlinkat(copies_.get(), copy->c_str(), 0);
  } else if (auto* c = ref.as<DataRef::Cached>()) {
    if (keeps_copies()) ::unlinkat(copies_.get(), c->cache_key.to_hex().c_str(), 0);
    (void)client_->request("DELETE", object_key(c->cache_key));
  }
  return {};
}

}  // namespace vela::core
