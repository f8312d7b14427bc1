// What every record of the worker protocol shares on the wire: how a union
// nested in a message names its variant, how member values of the common
// kinds are read and written, the base64 text of byte strings, and the entry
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
#include <vector>

#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/field_table.h"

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

// Reads the fields of a union's variant (the members around the tag in a
// map, the elements after it in an array) listed in `table` into `obj`,
// calling read(member, node) as each is met.
template <class Obj, class Table, class Read>
void read_variant_fields(const core::De& de, uint32_t i, std::string_view expecting, const Table& table, Obj& obj,
                         std::string_view tag_key, Read&& read) {
  core::read_table(de, i, expecting, table, obj, std::forward<Read>(read), tag_key, 1);
}

// ---------------------------------------------------------------- members

// A text field: a string, or in MessagePack a bin holding UTF-8.
std::string read_text(const core::De& de, uint32_t i);
// A list of text: "a sequence" for anything but an array (null included).
std::vector<std::string> read_text_list(const core::De& de, uint32_t i);
// Fails with "a sequence" unless the node is an array.
void require_seq(const core::De& de, uint32_t i);
// An unsigned field of the given width's name ("u64", "usize", "u32").
inline uint64_t read_u64(const core::De& de, uint32_t i, std::string_view width = "u64",
                         uint64_t max = UINT64_MAX) {
  return de.read_u64(i, width, max);
}
// Null (or nil, or a missing member: kAbsent) is none; anything else is read.
template <class T, class Read>
std::optional<T> read_opt(const core::De& de, uint32_t i, Read&& read) {
  if (i == core::kAbsent || de.is_null(i)) return std::nullopt;
  return read(de, i);
}

// A free JSON document (metadata, parameters): any item of either encoding
// becomes the corresponding document; a MessagePack map's keys must be str
// ("invalid type: {}, expected a string key"), and bin or ext values fail
// with "any valid JSON value".
core::Doc read_document(const core::De& de, uint32_t i);

void write_text_list_json(std::string& out, const std::vector<std::string>& items);
void write_text_list_msgpack(core::MpWriter& w, const std::vector<std::string>& items);

// ---------------------------------------------------------------- member writers

// One overload per member type, in both encodings. Records, values, data
// references and plans write themselves; absent optionals are null / nil;
// lists are arrays. A record with a member of another type adds its own
// overload beside `using wire::put_json;` and passes a lambda that calls
// put_json unqualified to the record writers below.
void put_json(std::string& out, const std::string& s);
void put_json(std::string& out, bool b);
void put_json(std::string& out, uint64_t n);
void put_json(std::string& out, const core::Doc& d);
void put_mp(core::MpWriter& w, const std::string& s);
void put_mp(core::MpWriter& w, bool b);
void put_mp(core::MpWriter& w, uint64_t n);
void put_mp(core::MpWriter& w, const core::Doc& d);
template <class T>
  requires requires(const T& t, std::string& s) { t.write_json(s); }
void put_json(std::string& out, const T& v) {
  v.write_json(out);
}
template <class T>
  requires requires(const T& t, core::MpWriter& w) { t.write_msgpack(w); }
void put_mp(core::MpWriter& w, const T& v) {
  v.write_msgpack(w);
}
template <class T>
void put_json(std::string& out, const std::optional<T>& v);
template <class T>
void put_json(std::string& out, const std::vector<T>& items);
template <class T>
void put_mp(core::MpWriter& w, const std::optional<T>& v);
template <class T>
void put_mp(core::MpWriter& w, const std::vector<T>& items);

template <class T>
void put_json(std::string& out, const std::optional<T>& v) {
  if (v)
    put_json(out, *v);
  else
    core::json::write_null(out);
}
template <class T>
void put_json(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out.push_back(',');
    put_json(out, items[k]);
  }
  out.push_back(']');
}
template <class T>
void put_mp(core::MpWriter& w, const std::optional<T>& v) {
  if (v)
    put_mp(w, *v);
  else
    w.nil();
}
template <class T>
void put_mp(core::MpWriter& w, const std::vector<T>& items) {
  w.array(static_cast<uint32_t>(items.size()));
  for (const auto& x : items) put_mp(w, x);
}

// A record's JSON object: every field of `table` in order, each value
// written by put(out, member).
template <class Obj, class Table, class Put>
void write_record_json(std::string& out, const Obj& obj, const Table& table, Put&& put) {
  out.push_back('{');
  bool first = true;
  core::for_each_field(table, [&](const auto& d) {
    if (!first) out.push_back(',');
    first = false;
    core::json::write_key(out, d.name);
    put(out, obj.*(d.member));
  });
  out.push_back('}');
}

// A record's positional MessagePack array, each value written by put(w, member).
template <class Obj, class Table, class Put>
void write_record_msgpack(core::MpWriter& w, const Obj& obj, const Table& table, Put&& put) {
  w.array(static_cast<uint32_t>(std::tuple_size_v<Table>));
  core::for_each_field(table, [&](const auto& d) { put(w, obj.*(d.member)); });
}

// null / nil for none, else write(value).
template <class T, class Write>
void write_opt_json(std::string& out, const std::optional<T>& v, Write&& write) {
  if (v)
    write(out, *v);
  else
    core::json::write_null(out);
}
template <class T, class Write>
void write_opt_msgpack(core::MpWriter& w, const std::optional<T>& v, Write&& write) {
  if (v)
    write(w, *v);
  else
    w.nil();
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
