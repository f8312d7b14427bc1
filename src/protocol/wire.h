// What every record of the worker protocol shares on the wire: how a union
// nested in a message names its variant, how a record's forms are written
// and read from its field table, the base64 text of byte strings, and the entry
// points that read a nested record from text or bytes of its own.
//
// Records nested in a message are read from the already parsed message, so
// their readers take a `De` in buffered mode (no positions, JSON null shown
// as "unit value"), and their unions accept a variant index in JSON as well.
// A record's own `from_json` / `from_msgpack` read it exactly as it is read
// inside a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/field_table.h"
#include "core/value.h"

namespace vela::protocol {

// The log target of the protocol's own events.
inline constexpr std::string_view kLogTarget = "vela::protocol";

namespace wire {

// ---------------------------------------------------------------- unions

// The variant of a union tagged inside its object ("status", "source", ...):
// the tag may stand anywhere in a map or first in an array, and may be the
// variant's name or (except for a message read straight from its own JSON
// text) its index. Texts: "internally tagged enum {union_name}", "missing
// field `{tag}`", "duplicate field `{tag}`", and those of a bad variant.
uint32_t read_tag(const core::De& de, uint32_t i, std::string_view tag_key, std::string_view union_name,
                  std::span<const std::string_view> names);

// "struct variant {union_name}::{variant}".
std::string variant_expecting(std::string_view union_name, std::string_view variant);

// ---------------------------------------------------------------- members

// A text field: a string, or in MessagePack a bin holding UTF-8.
std::string read_text(const core::De& de, uint32_t i);
// Fails with "a sequence" unless the node is an array.
void require_seq(const core::De& de, uint32_t i);

// A free JSON document (metadata, parameters): any item of either encoding
// becomes the corresponding document; a MessagePack map's keys must be str
// ("invalid type: {}, expected a string key"), and bin or ext values fail
// with "any valid JSON value".
core::Doc read_document(const core::De& de, uint32_t i);

// ---------------------------------------------------------------- values in text

// The value as the JSON forms of records carry it. NaN and the infinities
// have no JSON form, and a record in a text frame has no other road: a
// tensor holding one travels as an Object, the pickle of the lists a Python
// filter is handed for that tensor (a list of rows for two dimensions, else
// one flat list), which every Python peer unpickles into exactly those
// lists. Any other value is returned as it is (its payload shared).
core::Value json_carried(const core::Value& v);

// ---------------------------------------------------------------- record forms
//
// A record's forms are driven by its field table and a forms struct `F`: a
// struct of static overload sets chosen by a member's C++ type, one per
// operation: json(out, v), mp(w, v), doc(v), debug(out, v) and
// read(de, node, v, field). The field name lets a reader pick an expectation
// by member ("usize" or "u64").
//
// `Forms` holds the kinds every record shares. A record family with members
// of other kinds derives from it, brings each set in with `using`, and adds
// (or replaces) overloads. Lists, optionals, and records that write and read
// themselves are handled by the templates below, each element going back
// through `F`. Being members of a complete class, all of `F`'s overloads are
// found wherever they are declared: an element type whose free-function
// overload came after such a template would otherwise be converted to one
// declared before it (a float written as an integer).
struct Forms {
  static void json(std::string& out, const std::string& v);
  static void json(std::string& out, bool v);
  static void json(std::string& out, uint64_t v);
  static void json(std::string& out, uint32_t v);
  // Non-finite values are written as null (and then do not read back).
  static void json(std::string& out, float v);
  // A value as json_carried gives it.
  static void json(std::string& out, const core::Value& v);

  static void mp(core::MpWriter& w, const std::string& v);
  static void mp(core::MpWriter& w, bool v);
  static void mp(core::MpWriter& w, uint64_t v);

  static core::Doc doc(const std::string& v);
  static core::Doc doc(bool v);
  static core::Doc doc(uint64_t v);
  static core::Doc doc(uint32_t v);
  // Widened exactly; a non-finite value becomes null.
  static core::Doc doc(float v);
  static core::Doc doc(const core::Doc& v);

  static void debug(std::string& out, const std::string& v);
  static void debug(std::string& out, bool v);
  static void debug(std::string& out, uint64_t v);
  static void debug(std::string& out, uint32_t v);
  static void debug(std::string& out, float v);

  static void read(const core::De& de, uint32_t i, std::string& v, std::string_view field);
  static void read(const core::De& de, uint32_t i, bool& v, std::string_view field);
  static void read(const core::De& de, uint32_t i, uint64_t& v, std::string_view field);
  static void read(const core::De& de, uint32_t i, uint32_t& v, std::string_view field);
  // Any number, integers rounded straight to the nearest float.
  static void read(const core::De& de, uint32_t i, float& v, std::string_view field);
  // Any value, null included.
  static void read(const core::De& de, uint32_t i, core::Doc& v, std::string_view field);
};

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kNoForm = false;

// One member's value. Lists are arrays and absent optionals null / nil;
// anything `F` has no overload for writes itself.
template <class F, class T>
void put_json(std::string& out, const T& v) {
  if constexpr (requires { F::json(out, v); }) {
    F::json(out, v);
  } else if constexpr (kIsList<T>) {
    out.push_back('[');
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out.push_back(',');
      put_json<F>(out, v[k]);
    }
    out.push_back(']');
  } else if constexpr (kIsOptional<T>) {
    if (v)
      put_json<F>(out, *v);
    else
      core::json::write_null(out);
  } else {
    v.write_json(out);
  }
}

template <class F, class T>
void put_mp(core::MpWriter& w, const T& v) {
  if constexpr (requires { F::mp(w, v); }) {
    F::mp(w, v);
  } else if constexpr (kIsList<T>) {
    w.array(static_cast<uint32_t>(v.size()));
    for (const auto& x : v) put_mp<F>(w, x);
  } else if constexpr (kIsOptional<T>) {
    if (v)
      put_mp<F>(w, *v);
    else
      w.nil();
  } else {
    v.write_msgpack(w);
  }
}

template <class F, class T>
core::Doc member_doc(const T& v) {
  if constexpr (requires { F::doc(v); }) {
    return F::doc(v);
  } else if constexpr (kIsList<T>) {
    core::Doc::Array a;
    a.reserve(v.size());
    for (const auto& x : v) a.push_back(member_doc<F>(x));
    return core::Doc::array(std::move(a));
  } else {
    return v.to_doc();
  }
}

// Lists in debug notation: "[a, b]".
template <class F, class T>
void put_debug(std::string& out, const T& v) {
  if constexpr (requires { F::debug(out, v); }) {
    F::debug(out, v);
  } else if constexpr (kIsList<T>) {
    out.push_back('[');
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      put_debug<F>(out, v[k]);
    }
    out.push_back(']');
  } else {
    out += v.debug();
  }
}

template <class F, class T>
void read_member(const core::De& de, uint32_t i, T& v, std::string_view field);

// A fresh value of type T read from node i.
template <class F, class T>
T read_new(const core::De& de, uint32_t i, std::string_view field) {
  if constexpr (!requires(T& x) { F::read(de, i, x, field); } && requires { T::read(de, i); }) {
    return T::read(de, i);
  } else {
    T x;
    read_member<F>(de, i, x, field);
    return x;
  }
}

// A list is "a sequence" (null included); null, nil or a missing member is
// none; anything `F` has no overload for reads itself.
template <class F, class T>
void read_member(const core::De& de, uint32_t i, T& v, std::string_view field) {
  if constexpr (requires { F::read(de, i, v, field); }) {
    F::read(de, i, v, field);
  } else if constexpr (kIsList<T>) {
    require_seq(de, i);
    v.clear();
    v.reserve(de.len(i));
    de.for_each_element(
        i, [&](uint32_t c) { v.push_back(read_new<F, typename T::value_type>(de, c, field)); });
  } else if constexpr (kIsOptional<T>) {
    if (i == core::kAbsent || de.is_null(i))
      v.reset();
    else
      v = read_new<F, typename T::value_type>(de, i, field);
  } else if constexpr (requires { T::read(de, i); }) {
    v = T::read(de, i);
  } else {
    static_assert(kNoForm<T>, "no read form for this member type");
  }
}

// "name":value for every field of `table`, separated by commas;
// `after_first` when a member (a union's tag) was written before them.
template <class F, class Obj, class Table>
void write_members_json(std::string& out, const Obj& obj, const Table& table, bool after_first) {
  core::for_each_field(table, [&](const auto& d) {
    if (after_first) out.push_back(',');
    after_first = true;
    core::json::write_key(out, d.name);
    put_json<F>(out, obj.*(d.member));
  });
}

// A record's JSON object: every field of `table` in order.
template <class F, class Obj, class Table>
void write_record_json(std::string& out, const Obj& obj, const Table& table) {
  out.push_back('{');
  write_members_json<F>(out, obj, table, false);
  out.push_back('}');
}

// A union's variant tagged inside its object: the tag first, then the fields.
template <class F, class Obj, class Table>
void write_variant_json(std::string& out, std::string_view tag_key, std::string_view variant, const Obj& obj,
                        const Table& table) {
  out.push_back('{');
  core::json::write_key(out, tag_key);
  core::json::write_str(out, variant);
  write_members_json<F>(out, obj, table, true);
  out.push_back('}');
}

template <class F, class Obj, class Table>
void write_members_msgpack(core::MpWriter& w, const Obj& obj, const Table& table) {
  core::for_each_field(table, [&](const auto& d) { put_mp<F>(w, obj.*(d.member)); });
}

// A record's positional MessagePack array.
template <class F, class Obj, class Table>
void write_record_msgpack(core::MpWriter& w, const Obj& obj, const Table& table) {
  w.array(static_cast<uint32_t>(std::tuple_size_v<Table>));
  write_members_msgpack<F>(w, obj, table);
}

// A union's variant as a positional array: its name, then the fields.
template <class F, class Obj, class Table>
void write_variant_msgpack(core::MpWriter& w, std::string_view variant, const Obj& obj, const Table& table) {
  w.array(static_cast<uint32_t>(std::tuple_size_v<Table> + 1));
  w.str(variant);
  write_members_msgpack<F>(w, obj, table);
}

// The fields as document members, with room for a tag beside them.
template <class F, class Obj, class Table>
core::Doc::Object doc_members(const Obj& obj, const Table& table) {
  core::Doc::Object m;
  m.reserve(std::tuple_size_v<Table> + 1);
  core::for_each_field(table,
                       [&](const auto& d) { m.emplace_back(std::string(d.name), member_doc<F>(obj.*(d.member))); });
  return m;
}

// Name { a: 1, b: "x" }; a record without fields is "Name".
template <class F, class Obj, class Table>
void write_debug(std::string& out, std::string_view name, const Obj& obj, const Table& table) {
  core::debug_fields(out, name, obj, table, [](std::string& o, const auto& v) { put_debug<F>(o, v); });
}

// Reads the fields of `table` into `obj` from a map or a positional array,
// each value the moment it is met, so the first bad member in document
// order decides the error. `skip_key` / `seq_skip` pass over a union's tag.
template <class F, class Obj, class Table>
void read_fields(const core::De& de, uint32_t i, std::string_view expecting, const Table& table, Obj& obj,
                 std::string_view skip_key = {}, uint32_t seq_skip = 0) {
  const auto specs = core::field_specs(table);
  core::visit_fields(
      de, i, expecting, specs,
      [&](size_t k, uint32_t node) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((k == I ? read_member<F>(de, node, obj.*(std::get<I>(table).member), std::get<I>(table).name)
                   : void()),
           ...);
        }(std::make_index_sequence<std::tuple_size_v<Table>>());
      },
      skip_key, seq_skip);
}

template <class F, class Obj, class Table>
Obj read_record(const core::De& de, uint32_t i, std::string_view expecting, const Table& table) {
  Obj obj;
  read_fields<F>(de, i, expecting, table, obj);
  return obj;
}

// The fields of a union's variant: the members around the tag in a map, the
// elements after it in an array. `v` arrives with placeholders (or defaults)
// and leaves with the members read.
template <class F, class Obj, class Table>
Obj read_variant(const core::De& de, uint32_t i, std::string_view union_name, std::string_view variant,
                 std::string_view tag_key, const Table& table, Obj v = Obj{}) {
  read_fields<F>(de, i, variant_expecting(union_name, variant), table, v, tag_key, 1);
  return v;
}

// ---------------------------------------------------------------- base64

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict decoding: padding required and never beyond what the length needs,
// unused bits of the last symbol zero, no whitespace. Failure texts: "Invalid
// symbol {byte}, offset {offset}.", "Invalid input length: {n}", "Invalid
// padding", "Invalid last symbol {byte}, offset {offset}.".
core::Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);
// A byte string carried as base64 text: read as a text field, then decoded;
// a decoding failure is the read's failure, with the decoder's text alone.
std::vector<uint8_t> read_base64(const core::De& de, uint32_t i);

// ---------------------------------------------------------------- entry points

// Reads a nested record from JSON text the way it is read inside a message:
// the text is parsed whole (syntax failures carry their position), then
// `read(de, root)` runs in buffered mode.
template <class T, class Read>
core::Result<T, std::string> from_json(std::string_view text, Read&& read) {
  return core::read_json<T>(text, [&](const core::De& de, uint32_t i) { return read(de.buffered(), i); });
}

template <class T, class Read>
core::Result<T, std::string> from_msgpack(std::string_view bytes, Read&& read) {
  return core::read_msgpack<T>(bytes, [&](const core::De& de, uint32_t i) { return read(de, i); });
}

}  // namespace wire
}  // namespace vela::protocol
