/*
 * Implements the generic JSON document's construction, keyed access, its writers (JSON text,
 * MessagePack and a debug form) and its reading from a scanned tree. Objects keep their members in
 * a vector sorted by key with unique keys: object() establishes that order, set() keeps it, and
 * get() relies on it for binary search. Reading goes through De: packed float arrays expand into
 * float documents, and maps pass through object(), so a repeated key keeps its later value. The
 * writers recurse through arrays and objects and emit members in stored key order.
 */
#include "core/doc.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace vela::core {

Doc Doc::f64(double v) {
  if (!std::isfinite(v)) return Doc();
  return Doc(V(std::in_place_index<4>, v));
}

Doc Doc::object(Object members) {
  // Sorted by key, then by input position, so the last of each run of equal
  // keys is the member given last, and it wins.
  std::vector<uint32_t> order(members.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  // std::sort is not stable, so ties are broken by input index; without that, which duplicate
  // survives would be unspecified.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  Object out;
  out.reserve(members.size());
  // Example: ("b",1), ("a",2), ("b",3) gives the order 1, 0, 2; the second "b" overwrites the
  // first, leaving ("a",2), ("b",3).
  for (uint32_t k : order) {
    Member& m = members[k];
    if (!out.empty() && out.back().first == m.first)
      out.back().second = std::move(m.second);
    else
      out.push_back(std::move(m));
  }
  return Doc(V(std::in_place_index<7>, std::move(out)));
}

// Non-numbers give 0.0, which cannot be told apart from a real zero; check is_number() first when
// that matters.
double Doc::number() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0.0;
  }
}

const Doc* Doc::get(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Object& o = as_object();
  // Compares with std::string's operator<, which is the same byte order that compare() gives in
  // object(), so the search agrees with the sort.
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

void Doc::set(std::string key, Doc value) {
  // Calling set on a non-object discards its old value and replaces it with an empty object.
  if (kind() != Kind::Object) v_ = V(std::in_place_index<7>, Object{});
  Object& o = std::get<7>(v_);
  // Inserting at the lower bound keeps the members sorted; each new key costs a shift of the later
  // members.
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != o.end() && it->first == key)
    it->second = std::move(value);
  else
    o.insert(it, Member(std::move(key), std::move(value)));
}

void Doc::write_json(std::string& out) const { write_json_text(out, false); }

std::string Doc::to_json_with_non_finite() const {
  std::string s;
  s.reserve(128);
  write_json_text(s, true);
  return s;
}

bool Doc::all_finite() const {
  switch (kind()) {
    case Kind::F64: return std::isfinite(as_f64());
    case Kind::Array:
      return std::all_of(as_array().begin(), as_array().end(), [](const Doc& d) { return d.all_finite(); });
    case Kind::Object:
      return std::all_of(as_object().begin(), as_object().end(), [](const Member& m) { return m.second.all_finite(); });
    default: return true;
  }
}

void Doc::write_json_text(std::string& out, bool non_finite_literals) const {
  switch (kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: json::write_bool(out, as_bool()); break;
    case Kind::U64: json::write_u64(out, as_u64()); break;
    case Kind::I64: json::write_i64(out, as_i64()); break;
    case Kind::F64: {
      const double d = as_f64();
      // NaN is tested first because it fails d > 0, and would otherwise come out as -Infinity.
      if (non_finite_literals && !std::isfinite(d)) {
        out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
      } else {
        json::write_f64(out, d);
      }
      break;
    }
    case Kind::Str: json::write_str(out, as_str()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Doc& d : as_array()) {
        if (!first) out.push_back(',');
        first = false;
        d.write_json_text(out, non_finite_literals);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::write_key(out, m.first);
        m.second.write_json_text(out, non_finite_literals);
      }
      out.push_back('}');
      break;
    }
  }
}

void Doc::write_msgpack(MpWriter& w) const {
  switch (kind()) {
    case Kind::Null: w.nil(); break;
    case Kind::Bool: w.boolean(as_bool()); break;
    case Kind::U64: w.u64(as_u64()); break;
    case Kind::I64: w.i64(as_i64()); break;
    case Kind::F64: w.f64(as_f64()); break;
    case Kind::Str: w.str(as_str()); break;
    case Kind::Array:
      w.array(static_cast<uint32_t>(as_array().size()));
      for (const Doc& d : as_array()) d.write_msgpack(w);
      break;
    case Kind::Object:
      w.map(static_cast<uint32_t>(as_object().size()));
      for (const Member& m : as_object()) {
        // Keys go out as MessagePack strings, so reading the document back through read() takes
        // them as names.
        w.str(m.first);
        m.second.write_msgpack(w);
      }
      break;
  }
}

std::string Doc::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Bool: return as_bool() ? "Bool(true)" : "Bool(false)";
    case Kind::U64: return "Number(" + std::to_string(as_u64()) + ")";
    case Kind::I64: return "Number(" + std::to_string(as_i64()) + ")";
    case Kind::F64: return "Number(" + text::debug_f64(as_f64()) + ")";
    case Kind::Str: return "String(" + text::debug_str(as_str()) + ")";
    case Kind::Array: return "Array " + text::debug_list(as_array(), [](const Doc& d) { return d.debug(); });
    case Kind::Object: {
      std::string s = "Object {";
      bool first = true;
      for (const Member& m : as_object()) {
        if (!first) s += ", ";
        first = false;
        s += text::debug_str(m.first) + ": " + m.second.debug();
      }
      return s + "}";
    }
  }
  // Unreachable once every Kind is handled; it only gives the function a return on every path.
  return {};
}

Doc Doc::read(const De& de, uint32_t i) {
  // Elements pass through f64(), so a NaN or an infinity held in a packed MessagePack run becomes
  // null.
  if (de.is_packed_f64(i)) {
    std::vector<double> xs;
    de.append_packed_f64(i, xs);
    Array a;
    a.reserve(xs.size());
    for (double x : xs) a.push_back(f64(x));
    return array(std::move(a));
  }
  const TreeNode& n = de.node(i);
  switch (n.kind) {
    case TreeKind::Null: return Doc();
    case TreeKind::Bool: return boolean(n.b);
    case TreeKind::U64: return u64(n.u);
    case TreeKind::I64: return i64(n.i);
    case TreeKind::F64: return f64(n.f);
    case TreeKind::Str:
      // A MessagePack string holding invalid UTF-8 throws here and is reported as a byte array at
      // the node's end; JSON strings never carry this flag.
      if (n.flags & TreeNode::kBadUtf8) de.invalid_value_found("byte array", "a string", i, At::End);
      return str(std::string(de.str(i)));
    case TreeKind::Seq: {
      Array a;
      a.reserve(n.len);
      // Recursion depth is bounded by the scanner's depth limit, which applies before any document
      // is built.
      de.for_each_element(i, [&](uint32_t c) { a.push_back(read(de, c)); });
      return array(std::move(a));
    }
    case TreeKind::Map: {
      Object o;
      o.reserve(n.len);
      de.for_each_member(i, [&](uint32_t key, uint32_t val) {
        // read_str throws on a non-string key, so a MessagePack map with integer keys is refused,
        // while a binary key that holds valid UTF-8 is accepted.
        o.emplace_back(std::string(de.read_str(key)), read(de, val));
      });
      // Members are collected in input order and left to object() to sort and deduplicate.
      return object(std::move(o));
    }
    case TreeKind::Bin:
    // invalid_type throws, so the return below only satisfies the compiler.
    case TreeKind::Ext: de.invalid_type(i, "any valid JSON value");
  }
  return Doc();
}

Result<Doc, std::string> Doc::from_json(std::string_view text) {
  return read_json<Doc>(text, [](const De& de, uint32_t i) { return read(de, i); });
}

}  // namespace vela::core
