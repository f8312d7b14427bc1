// A data store in an S3-compatible object store, reached over HTTPS with
// path-style addressing and signed requests, with a local copy directory that
// spares later downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/curl_support.h"
#include "core/store.h"

namespace vela::core {

namespace s3 {
class Client;
}

// When an S3 request gives up on an endpoint that stops answering, or that
// answers far slower than any real transfer; one that fails by either limit
// reports "the endpoint stalled: Timeout was reached" (with "Operation too
// slow" for a stalled or trickling transfer) in its error text.
struct S3Timeouts {
  // Reaching the endpoint, TLS handshake included.
  std::chrono::milliseconds connect{10000};
  // A transfer is aborted once it has moved fewer than `low_speed_bytes`
  // bytes per second for `low_speed_time` (whole seconds): an endpoint
  // silent that long, or one that trickles, ends the request.
  uint32_t low_speed_bytes = kCurlStallFloor;
  std::chrono::seconds low_speed_time{20};
};

class S3DataStore final : public DataStore {
 public:
  // Where the endpoint's certificate chain must lead. TLS verification is
  // always on; only the trust anchors can be chosen.
  struct Tls {
    // A PEM file of trusted CA certificates; the system's store when absent.
    std::optional<std::filesystem::path> ca_file;
  };
  using Timeouts = S3Timeouts;

  // `endpoint` is a host with an optional port, without scheme; requests go
  // to "https://{endpoint}/{bucket}/{object key}". No request is made here.
  // A prefix holding a NUL byte is refused: local copies are named by the
  // key, and a file name ends at the first NUL.
  static Result<std::shared_ptr<S3DataStore>> create(std::string bucket, std::string prefix, std::string endpoint,
                                                     std::string access_key, std::string secret_key,
                                                     std::filesystem::path cache_dir, Tls tls = {},
                                                     Timeouts timeouts = {});
  ~S3DataStore() override;

  Result<DataRef> put(const CacheKey& key, const Value& value) const override;
  Result<Value> get(const DataRef& ref) const override;
  // Never fails.
  Result<bool> exists(const DataRef& ref) const override;
  Status remove(const DataRef& ref) const override;
  const StorageConfig& config() const override { return config_; }

  // The object key of `key`: the prefix followed by its 64 hex digits.
  std::string object_key(const CacheKey& key) const;
  // Whether local copies are kept (the copy directory is ours and usable).
  bool keeps_copies() const { return copies_.get() >= 0; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  // Diagnostics; never shows the secret key.
  std::string debug() const;

 private:
  S3DataStore(std::string bucket, std::string prefix, std::string endpoint, std::filesystem::path cache_dir,
              std::unique_ptr<s3::Client> client);

  // The name of the copy file for an object key (its last segment) in the
  // copy directory, or nothing when copies are not kept or the segment
  // cannot name a file.
  std::optional<std::string> copy_name(std::string_view object_key) const;
  // Fetches `object_key`, replaces its copy and parses it; `deser_prefix` is
  // put before a parse failure's text.
  Result<Value> fetch(const std::string& object_key, const std::optional<std::string>& copy,
                      std::string_view deser_prefix) const;
  // Whether the copy directory holds a file `name` (not a link to one).
  bool has_copy(const std::string& name) const;
  void write_copy(const std::string& name, std::string_view data) const;

  std::string bucket_;
  std::string prefix_;
  std::string endpoint_;
  std::filesystem::path cache_dir_;
  // The copy directory, checked once and held open (-1: no copies): every
  // copy is reached from it, so renaming or replacing `cache_dir_` later
  // never leads a read to files that are not ours.
  store_io::Fd copies_;
  std::unique_ptr<s3::Client> client_;
  StorageConfig config_;
};

// The copy directory used when none is given: the system temporary
// directory joined with "vela-s3-cache-{bucket}".
std::filesystem::path default_s3_cache_dir(std::string_view bucket);

}  // namespace vela::core
