#include "core/data_ref.h"

#include <tuple>

#include "core/field_table.h"
#include "core/text.h"

namespace vela::core {

namespace {

using text::append_debug_str;

// Each variant's fields in declaration order: every form writes them, and
// the reader takes them, from this one table.
template <class V>
struct Members;
template <>
struct Members<DataRef::Local> {
  static constexpr auto fields() { return std::make_tuple(field("path", &DataRef::Local::path)); }
};
template <>
struct Members<DataRef::S3> {
  static constexpr auto fields() {
    return std::make_tuple(field("bucket", &DataRef::S3::bucket), field("key", &DataRef::S3::key),
                           field("region", &DataRef::S3::region, Presence::Optional));
  }
};
template <>
struct Members<DataRef::Cached> {
  static constexpr auto fields() { return std::make_tuple(field("cache_key", &DataRef::Cached::cache_key)); }
};
template <>
struct Members<DataRef::Stream> {
  static constexpr auto fields() {
    return std::make_tuple(field("endpoint", &DataRef::Stream::endpoint), field("format", &DataRef::Stream::format));
  }
};
template <>
struct Members<DataRef::Inline> {
  static constexpr auto fields() { return std::make_tuple(field("value", &DataRef::Inline::value)); }
};
template <>
struct Members<DataRef::Zarr> {
  static constexpr auto fields() {
    return std::make_tuple(field("bucket", &DataRef::Zarr::bucket), field("array_path", &DataRef::Zarr::array_path),
                           field("region", &DataRef::Zarr::region, Presence::Optional));
  }
};

// Calls `f(name, field)` for each field of the variant, in declaration order.
template <class F>
void visit_members(const DataRef::Variant& v, F&& f) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        for_each_field(Members<T>::fields(), [&](const auto& d) { f(d.name, r.*(d.member)); });
      },
      v);
}

// One overload per field type and form.
void put_json(std::string& out, const std::string& s) { json::write_str(out, s); }
void put_json(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json::write_str(out, *s);
  else
    json::write_null(out);
}
void put_json(std::string& out, const CacheKey& k) { k.write_json(out); }
void put_json(std::string& out, StreamFormat f) { json::write_str(out, wire_text(f)); }
void put_json(std::string& out, const Value& v) { v.write_json(out); }

Doc field_doc(const std::string& s) { return Doc::str(s); }
Doc field_doc(const std::optional<std::string>& s) { return s ? Doc::str(*s) : Doc::null(); }
Doc field_doc(const CacheKey& k) { return k.to_doc(); }
Doc field_doc(StreamFormat f) { return Doc::str(std::string(wire_text(f))); }
Doc field_doc(const Value& v) { return v.to_doc(); }

void put_mp(MpWriter& w, const std::string& s) { w.str(s); }
void put_mp(MpWriter& w, const std::optional<std::string>& s) {
  if (s)
    w.str(*s);
  else
    w.nil();
}
void put_mp(MpWriter& w, const CacheKey& k) { k.write_msgpack(w); }
void put_mp(MpWriter& w, StreamFormat f) { w.str(wire_text(f)); }
void put_mp(MpWriter& w, const Value& v) { v.write_msgpack(w); }

void put_debug(std::string& out, const std::string& s) { append_debug_str(out, s); }
void put_debug(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_str(out, *s);
  out += ")";
}
void put_debug(std::string& out, const CacheKey& k) { out += k.debug(); }
void put_debug(std::string& out, StreamFormat f) { out += debug_name(f); }
void put_debug(std::string& out, const Value& v) { out += v.debug(); }

// A format is its wire text, or a one-member map keyed by it whose value is
// unit (null or an empty map).
// Unlike the shared external-tag reader, the bare name may also be a
// MessagePack bin.
StreamFormat read_format(const De& de, uint32_t i) {
  if (de.is_name(i)) return static_cast<StreamFormat>(read_variant(de, i, kStreamFormatWire, false));
  uint32_t payload = kAbsent;
  auto f = static_cast<StreamFormat>(read_external_tag(de, i, kStreamFormatWire, false, payload));
  read_unit_payload(de, payload);
  return f;
}

std::string read_text(const De& de, uint32_t i) { return std::string(de.read_str(i)); }

std::optional<std::string> read_opt_text(const De& de, uint32_t i) {
  if (i == kAbsent || de.is_null(i)) return std::nullopt;
  return read_text(de, i);
}

void read_member(const De& de, uint32_t i, std::string& v) { v = read_text(de, i); }
void read_member(const De& de, uint32_t i, std::optional<std::string>& v) { v = read_opt_text(de, i); }
void read_member(const De& de, uint32_t i, CacheKey& v) { v = CacheKey::read(de, i); }
void read_member(const De& de, uint32_t i, StreamFormat& v) { v = read_format(de, i); }
void read_member(const De& de, uint32_t i, Value& v) { v = Value::read(de, i); }

// The fields of the variant `V` around the tag; each is read the moment it
// is met, so the first fault in document order decides the error (a bad
// value before a later duplicate or a missing field).
template <class V>
V read_members(const De& de, uint32_t i, std::string_view expecting) {
  V r;
  read_table(de, i, expecting, Members<V>::fields(), r, [&](auto& m, uint32_t n) { read_member(de, n, m); }, "type",
             1);
  return r;
}

}  // namespace

void DataRef::write_json(std::string& out) const {
  out += "{\"type\":";
  json::write_str(out, name());
  visit_members(v_, [&](std::string_view field, const auto& x) {
    out.push_back(',');
    json::write_key(out, field);
    put_json(out, x);
  });
  out.push_back('}');
}

Doc DataRef::to_doc() const {
  Doc::Object m;
  m.emplace_back("type", Doc::str(std::string(name())));
  visit_members(v_, [&](std::string_view field, const auto& x) { m.emplace_back(std::string(field), field_doc(x)); });
  return Doc::object(std::move(m));
}

void DataRef::write_msgpack(MpWriter& w) const {
  uint32_t n = 1;
  visit_members(v_, [&](std::string_view, const auto&) { ++n; });
  w.array(n);
  w.str(name());
  visit_members(v_, [&](std::string_view, const auto& x) { put_mp(w, x); });
}

std::string DataRef::debug() const {
  std::string s;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        debug_fields(s, name(), r, Members<T>::fields(), [](std::string& o, const auto& x) { put_debug(o, x); });
      },
      v_);
  return s;
}

DataRef DataRef::read(const De& de, uint32_t i) {
  // The tag may stand anywhere (the document form puts it last), so the
  // members are held until it is known; faults in them then carry no
  // position. Read directly from JSON text, the tag must be a name.
  bool allow_index = de.mode() != De::Mode::JsonDirect;
  auto k = static_cast<Kind>(read_internal_tag(de, i, "type", "DataRef", kNames, allow_index));
  const De b = de.buffered();
  switch (k) {
    case Kind::Local: return read_members<Local>(b, i, "struct variant DataRef::Local");
    case Kind::S3: return read_members<S3>(b, i, "struct variant DataRef::S3");
    case Kind::Cached: return read_members<Cached>(b, i, "struct variant DataRef::Cached");
    case Kind::Stream: return read_members<Stream>(b, i, "struct variant DataRef::Stream");
    case Kind::Inline: return read_members<Inline>(b, i, "struct variant DataRef::Inline");
    case Kind::Zarr: return read_members<Zarr>(b, i, "struct variant DataRef::Zarr");
  }
  return Local{};
}

Result<DataRef, std::string> DataRef::from_json(std::string_view text) {
  return read_json<DataRef>(text, [](const De& de, uint32_t i) { return read(de, i); });
}

Result<DataRef, std::string> DataRef::from_msgpack(std::string_view bytes) {
  return read_msgpack<DataRef>(bytes, [](const De& de, uint32_t i) { return read(de, i); });
}

}  // namespace vela::core
