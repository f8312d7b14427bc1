/*
 * Builds the value of an AWS Signature Version 4 Authorization header for S3-compatible stores.
 * authorization() derives a signing key by chaining HMAC-SHA256 through "AWS4"+secret, the day,
 * region, service and "aws4_request". It then signs string_to_sign(), which embeds the SHA-256 of
 * canonical_request(). Buffers holding the secret or derived keys are wiped with OPENSSL_cleanse
 * once used.
 */
#include "core/s3_sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "core/text.h"

namespace vela::core::s3 {

namespace {

using Mac = std::array<uint8_t, 32>;

// Keyed HMAC-SHA256; the written length is always 32 for SHA-256 and is not checked.
Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Lets a derived key serve as the next HMAC's key without copying it.
std::string_view as_view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return text::hex(d, sizeof d);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Only the unreserved set passes; for example a space becomes "%20", and '/' becomes "%2F"
    // unless keep_slash.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Sixteen characters plus the terminating NUL.
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signer::Signer(std::string access_key, std::string secret_key, std::string region, std::string service)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      region_(std::move(region)),
      service_(std::move(service)) {}

Signer::~Signer() { OPENSSL_cleanse(secret_key_.data(), secret_key_.size()); }

std::string Signer::canonical_request(const SignInput& in) {
  auto headers = in.headers;
  // Sorting the pairs orders them by name, and by value when names repeat.
  std::sort(headers.begin(), headers.end());
  std::string s;
  s += in.method;
  s += '\n';
  s += in.canonical_uri;
  s += '\n';
  s += in.canonical_query;
  s += '\n';
  for (const auto& [name, value] : headers) {
    s += name;
    s += ':';
    s += value;
    s += '\n';
  }
  // A blank line closes the header block; the signed header names follow, joined by ';'.
  s += '\n';
  for (size_t k = 0; k < headers.size(); ++k) {
    if (k) s += ';';
    s += headers[k].first;
  }
  s += '\n';
  s += in.payload_hash;
  return s;
}

std::string Signer::scope(std::string_view date) const {
  // The first eight characters of an x-amz-date value are its YYYYMMDD day.
  std::string s(date.substr(0, 8));
  s += '/';
  s += region_;
  s += '/';
  s += service_;
  s += "/aws4_request";
  return s;
}

std::string Signer::string_to_sign(const SignInput& in) const {
  std::string s = "AWS4-HMAC-SHA256\n";
  s += in.amz_date;
  s += '\n';
  s += scope(in.amz_date);
  s += '\n';
  s += sha256_hex(canonical_request(in));
  return s;
}

std::string Signer::authorization(const SignInput& in) const {
  std::string k;
  // Reserving first keeps appends from reallocating, which would leave an unwiped copy of the
  // secret behind.
  k.reserve(4 + secret_key_.size());  // one buffer, wiped below
  k += "AWS4";
  k += secret_key_;
  Mac k_date = hmac(k, in.amz_date.substr(0, 8));
  OPENSSL_cleanse(k.data(), k.size());
  Mac k_region = hmac(as_view(k_date), region_);
  Mac k_service = hmac(as_view(k_region), service_);
  Mac k_signing = hmac(as_view(k_service), "aws4_request");
  Mac sig = hmac(as_view(k_signing), string_to_sign(in));
  // The signature itself is not wiped, since it goes into the header.
  for (Mac* m : {&k_date, &k_region, &k_service, &k_signing}) OPENSSL_cleanse(m->data(), m->size());

  std::string s = "AWS4-HMAC-SHA256 Credential=";
  s += access_key_;
  s += '/';
  s += scope(in.amz_date);
  s += ",SignedHeaders=";
  // Sorted the same way as canonical_request, so SignedHeaders lists exactly what was signed.
  auto names = in.headers;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ';';
    s += names[i].first;
  }
  s += ",Signature=";
  s += text::hex(sig.data(), sig.size());
  return s;
}

}  // namespace vela::core::s3
