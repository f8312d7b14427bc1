// Request signing for S3-compatible object stores (AWS Signature Version 4,
// header form, HMAC-SHA256).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::core::s3 {

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Percent-encodes every byte except the unreserved A-Z a-z 0-9 - . _ ~
// (and '/' when `keep_slash`), with uppercase hex digits.
std::string uri_encode(std::string_view s, bool keep_slash);

// The request time as "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point t);

// What the signature covers. Header names must be lowercase; they are
// signed in name order.
struct SignInput {
  std::string_view method;
  std::string_view canonical_uri;    // already encoded
  std::string_view canonical_query;  // already encoded and sorted; empty for none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_hash;     // the x-amz-content-sha256 value
  std::string_view amz_date;         // the x-amz-date value
};

// Holds static credentials; the secret never leaves this object except as
// derived signing keys, and is wiped when the signer is destroyed.
class Signer {
 public:
  Signer(std::string access_key, std::string secret_key, std::string region, std::string service = "s3");
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The value of the Authorization header.
  std::string authorization(const SignInput& in) const;

  static std::string canonical_request(const SignInput& in);
  std::string string_to_sign(const SignInput& in) const;

  const std::string& access_key() const { return access_key_; }
  const std::string& region() const { return region_; }

 private:
  std::string scope(std::string_view date) const;

  std::string access_key_;
  std::string secret_key_;
  std::string region_;
  std::string service_;
};

}  // namespace vela::core::s3
