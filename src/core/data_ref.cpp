#include "core/data_ref.h"

#include <span>

#include "core/text.h"

namespace vela::core {

namespace {

using text::append_debug_str;

// Calls `f(name, field)` for each field of the variant, in declaration
// order: every form writes the same fields in the same order.
template <class F>
void for_each_field(const DataRef::Variant& v, F&& f) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, DataRef::Local>) {
          f("path", r.path);
        } else if constexpr (std::is_same_v<T, DataRef::S3>) {
          f("bucket", r.bucket);
          f("key", r.key);
          f("region", r.region);
        } else if constexpr (std::is_same_v<T, DataRef::Cached>) {
          f("cache_key", r.cache_key);
        } else if constexpr (std::is_same_v<T, DataRef::Stream>) {
          f("endpoint", r.endpoint);
          f("format", r.format);
        } else if constexpr (std::is_same_v<T, DataRef::Inline>) {
          f("value", r.value);
        } else {
          f("bucket", r.bucket);
          f("array_path", r.array_path);
          f("region", r.region);
        }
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
StreamFormat read_format(const De& de, uint32_t i) {
  const TreeNode& n = de.node(i);
  bool text = n.kind == TreeKind::Str || (n.kind == TreeKind::Bin && de.is_msgpack());
  if (text) return static_cast<StreamFormat>(read_variant(de, i, kStreamFormatWire, false));
  if (n.kind != TreeKind::Map) de.invalid_type(i, "string or map");
  if (n.len != 1) de.invalid_value_found("map", "map with a single key", i, At::Open);
  uint32_t key = i + 1;
  uint32_t val = de.next(key);
  auto f = static_cast<StreamFormat>(read_variant(de, key, kStreamFormatWire, false));
  const TreeNode& v = de.node(val);
  bool unit = v.kind == TreeKind::Null || (v.kind == TreeKind::Map && v.len == 0);
  if (!unit) de.invalid_type(val, "unit");
  return f;
}

std::string read_text(const De& de, uint32_t i) { return std::string(de.read_str(i)); }

std::optional<std::string> read_opt_text(const De& de, uint32_t i) {
  if (i == kAbsent || de.is_null(i)) return std::nullopt;
  return read_text(de, i);
}

constexpr Field kLocalFields[] = {{"path"}};
constexpr Field kS3Fields[] = {{"bucket"}, {"key"}, {"region", Presence::Optional}};
constexpr Field kCachedFields[] = {{"cache_key"}};
constexpr Field kStreamFields[] = {{"endpoint"}, {"format"}};
constexpr Field kInlineFields[] = {{"value"}};
constexpr Field kZarrFields[] = {{"bucket"}, {"array_path"}, {"region", Presence::Optional}};

}  // namespace

void DataRef::write_json(std::string& out) const {
  out += "{\"type\":";
  json::write_str(out, name());
  for_each_field(v_, [&](std::string_view field, const auto& x) {
    out.push_back(',');
    json::write_key(out, field);
    put_json(out, x);
  });
  out.push_back('}');
}

Doc DataRef::to_doc() const {
  Doc::Object m;
  m.emplace_back("type", Doc::str(std::string(name())));
  for_each_field(v_, [&](std::string_view field, const auto& x) { m.emplace_back(std::string(field), field_doc(x)); });
  return Doc::object(std::move(m));
}

void DataRef::write_msgpack(MpWriter& w) const {
  uint32_t n = 1;
  for_each_field(v_, [&](std::string_view, const auto&) { ++n; });
  w.array(n);
  w.str(name());
  for_each_field(v_, [&](std::string_view, const auto& x) { put_mp(w, x); });
}

std::string DataRef::debug() const {
  std::string s(name());
  s += " { ";
  bool first = true;
  for_each_field(v_, [&](std::string_view field, const auto& x) {
    if (!first) s += ", ";
    first = false;
    s += field;
    s += ": ";
    put_debug(s, x);
  });
  s += " }";
  return s;
}

DataRef DataRef::read(const De& de, uint32_t i) {
  // The tag may stand anywhere (the document form puts it last), so the
  // members are held until it is known; faults in them then carry no
  // position. Read directly from JSON text, the tag must be a name.
  bool allow_index = de.mode() != De::Mode::JsonDirect;
  auto k = static_cast<Kind>(read_internal_tag(de, i, "type", "DataRef", kNames, allow_index));
  const De b = de.buffered();
  // Each field is read the moment it is met, so the first fault in document
  // order decides the error (a bad value before a later duplicate or a
  // missing field).
  auto fields = [&](std::string_view expecting, std::span<const Field> spec, auto&& read_field) {
    visit_fields(b, i, expecting, spec, read_field, "type", 1);
  };
  switch (k) {
    case Kind::Local: {
      Local r;
      fields("struct variant DataRef::Local", kLocalFields, [&](size_t, uint32_t n) { r.path = read_text(b, n); });
      return r;
    }
    case Kind::S3: {
      S3 r;
      fields("struct variant DataRef::S3", kS3Fields, [&](size_t f, uint32_t n) {
        if (f == 0) r.bucket = read_text(b, n);
        else if (f == 1) r.key = read_text(b, n);
        else r.region = read_opt_text(b, n);
      });
      return r;
    }
    case Kind::Cached: {
      Cached r;
      fields("struct variant DataRef::Cached", kCachedFields,
             [&](size_t, uint32_t n) { r.cache_key = CacheKey::read(b, n); });
      return r;
    }
    case Kind::Stream: {
      Stream r;
      fields("struct variant DataRef::Stream", kStreamFields, [&](size_t f, uint32_t n) {
        if (f == 0) r.endpoint = read_text(b, n);
        else r.format = read_format(b, n);
      });
      return r;
    }
    case Kind::Inline: {
      Inline r;
      fields("struct variant DataRef::Inline", kInlineFields, [&](size_t, uint32_t n) { r.value = Value::read(b, n); });
      return r;
    }
    case Kind::Zarr: {
      Zarr r;
      fields("struct variant DataRef::Zarr", kZarrFields, [&](size_t f, uint32_t n) {
        if (f == 0) r.bucket = read_text(b, n);
        else if (f == 1) r.array_path = read_text(b, n);
        else r.region = read_opt_text(b, n);
      });
      return r;
    }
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
