// The generic JSON document: null, boolean, number (u64, i64 or f64),
// string, array, object. Objects keep members sorted by key in byte order and
// hold each key once (a repeated key keeps the later member). A non-finite
// float becomes null, except in a value's exact document (Value::to_exact_doc),
// which keeps NaN and the infinities as floats; its JSON text writes them as
// null all the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.h"

namespace vela::core {

class Doc {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, Str, Array, Object };
  using Array = std::vector<Doc>;
  using Member = std::pair<std::string, Doc>;
  using Object = std::vector<Member>;  // sorted by key, unique keys

  Doc() = default;  // null
  static Doc null() { return Doc(); }
  static Doc boolean(bool b) { return Doc(V(std::in_place_index<1>, b)); }
  static Doc u64(uint64_t v) { return Doc(V(std::in_place_index<2>, v)); }
  // Non-negative values are held as u64, as a JSON reader would.
  static Doc i64(int64_t v) {
    return v >= 0 ? u64(static_cast<uint64_t>(v)) : Doc(V(std::in_place_index<3>, v));
  }
  static Doc f64(double v);  // non-finite -> null
  // Any float as it is, NaN and the infinities included.
  static Doc f64_exact(double v) { return Doc(V(std::in_place_index<4>, v)); }
  static Doc str(std::string s) { return Doc(V(std::in_place_index<5>, std::move(s))); }
  static Doc array(Array a = {}) { return Doc(V(std::in_place_index<6>, std::move(a))); }
  // Sorts the members by key; a repeated key keeps the later member.
  static Doc object(Object members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_u64() const { return std::get<2>(v_); }
  int64_t as_i64() const { return std::get<3>(v_); }
  double as_f64() const { return std::get<4>(v_); }
  // Any number as a double.
  double number() const;
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  const std::string& as_str() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }

  // Object access: nullptr when absent (or when not an object).
  const Doc* get(std::string_view key) const;
  // Inserts or replaces a member, keeping the order.
  void set(std::string key, Doc value);

  // Compact JSON text, members in key order.
  void write_json(std::string& out) const;
  std::string to_json() const { return to_json_text(*this); }
  // The same text, but NaN and the infinities as NaN, Infinity and
  // -Infinity, which Python's json module reads back as those floats.
  std::string to_json_with_non_finite() const;
  // False when a float of the document, at any depth, is NaN or infinite.
  bool all_finite() const;
  void write_msgpack(MpWriter& w) const;
  // Null, Bool(true), Number(1), String("x"), Array [..], Object {"k": ..}.
  std::string debug() const;

  // Builds a document from any tree node: MessagePack maps need string keys;
  // binary and extension values are refused ("any valid JSON value").
  static Doc read(const De& de, uint32_t i);
  static Result<Doc, std::string> from_json(std::string_view text);

  bool operator==(const Doc& o) const { return v_ == o.v_; }

 private:
  using V = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit Doc(V v) : v_(std::move(v)) {}
  void write_json_text(std::string& out, bool non_finite_literals) const;
  V v_;
};

}  // namespace vela::core
