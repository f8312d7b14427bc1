#include "protocol/plan_result.h"

#include <tuple>

#include "core/field_table.h"
#include "core/text.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::Doc;
using core::field;
using core::MpWriter;
using core::Presence;
using core::StateMap;
using core::Value;
namespace json = core::json;

// ---------------------------------------------------------------- state maps

void write_state_map_json(std::string& out, const StateMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [id, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    json::write_key(out, id);
    v.write_json(out);
  }
  out.push_back('}');
}

void write_state_map_msgpack(MpWriter& w, const StateMap& m) {
  w.map(static_cast<uint32_t>(m.size()));
  for (const auto& [id, v] : m) {
    w.str(id);
    v.write_msgpack(w);
  }
}

Doc state_map_doc(const StateMap& m) {
  Doc::Object o;
  o.reserve(m.size());
  for (const auto& [id, v] : m) o.emplace_back(id, v.to_doc());
  return Doc::object(std::move(o));
}

std::string state_map_debug(const StateMap& m) {
  std::string s = "{";
  bool first = true;
  for (const auto& [id, v] : m) {
    if (!first) s += ", ";
    first = false;
    core::text::append_debug_str(s, id);
    s += ": ";
    s += v.debug();
  }
  s += "}";
  return s;
}

StateMap read_state_map(const De& de, uint32_t i) {
  if (de.kind(i) != core::TreeKind::Map) de.invalid_type(i, "a map");
  StateMap m;
  de.for_each_member(i, [&](uint32_t key, uint32_t val) {
    std::string id(de.read_str(key));
    m.insert_or_assign(std::move(id), Value::read(de, val));
  });
  return m;
}

// ---------------------------------------------------------------- PlanResult

namespace {

constexpr std::string_view kUnion = "PlanResult";

constexpr auto success_fields() {
  return std::make_tuple(field("output", &PlanResult::Success::output),
                         field("duration_ms", &PlanResult::Success::duration_ms),
                         field("states", &PlanResult::Success::states, Presence::Defaulted));
}

constexpr auto failed_fields() {
  return std::make_tuple(field("error", &PlanResult::Failed::error),
                         field("duration_ms", &PlanResult::Failed::duration_ms));
}

template <class V>
constexpr auto fields_of() {
  if constexpr (std::is_same_v<V, PlanResult::Success>)
    return success_fields();
  else
    return failed_fields();
}

// One overload per member type and form; the shared ones are the wire's.
using wire::put_json;
using wire::put_mp;
void put_json(std::string& out, const StateMap& m) { write_state_map_json(out, m); }
void put_mp(MpWriter& w, const StateMap& m) { write_state_map_msgpack(w, m); }

Doc member_doc(const OutputDelivery& o) { return o.to_doc(); }
Doc member_doc(uint64_t n) { return Doc::u64(n); }
Doc member_doc(const StateMap& m) { return state_map_doc(m); }
Doc member_doc(const std::string& s) { return Doc::str(s); }

void put_debug(std::string& out, const OutputDelivery& o) { out += o.debug(); }
void put_debug(std::string& out, uint64_t n) { core::text::append_u64(out, n); }
void put_debug(std::string& out, const StateMap& m) { out += state_map_debug(m); }
void put_debug(std::string& out, const std::string& s) { core::text::append_debug_str(out, s); }

void read_member(const De& de, uint32_t i, OutputDelivery& o) { o = OutputDelivery::read(de, i); }
void read_member(const De& de, uint32_t i, uint64_t& n) { n = wire::read_u64(de, i); }
void read_member(const De& de, uint32_t i, StateMap& m) { m = read_state_map(de, i); }
void read_member(const De& de, uint32_t i, std::string& s) { s = wire::read_text(de, i); }

// f(name, member) for each member of the variant held, in declaration order.
template <class Variant, class F>
void visit_members(const Variant& v, F&& f) {
  std::visit(
      [&](const auto& r) {
        using V = std::decay_t<decltype(r)>;
        core::for_each_field(fields_of<V>(), [&](const auto& d) { f(d.name, r.*(d.member)); });
      },
      v);
}

template <class V>
V read_variant(const De& de, uint32_t i, std::string_view variant) {
  V v;
  wire::read_variant_fields(de, i, wire::variant_expecting(kUnion, variant), fields_of<V>(), v, PlanResult::kTag,
                            [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return v;
}

}  // namespace

uint64_t PlanResult::duration_ms() const {
  return std::visit([](const auto& r) { return r.duration_ms; }, v_);
}

void PlanResult::write_json(std::string& out) const {
  out.push_back('{');
  json::write_key(out, kTag);
  json::write_str(out, kNames[v_.index()]);
  visit_members(v_, [&](std::string_view name, const auto& m) {
    out.push_back(',');
    json::write_key(out, name);
    put_json(out, m);
  });
  out.push_back('}');
}

Doc PlanResult::to_doc() const {
  Doc::Object o;
  o.emplace_back(std::string(kTag), Doc::str(std::string(kNames[v_.index()])));
  visit_members(v_, [&](std::string_view name, const auto& m) { o.emplace_back(std::string(name), member_doc(m)); });
  return Doc::object(std::move(o));
}

void PlanResult::write_msgpack(MpWriter& w) const {
  uint32_t n = 1;
  visit_members(v_, [&](std::string_view, const auto&) { ++n; });
  w.array(n);
  w.str(kNames[v_.index()]);
  visit_members(v_, [&](std::string_view, const auto& m) { put_mp(w, m); });
}

std::string PlanResult::debug() const {
  std::string s(kNames[v_.index()]);
  s += " { ";
  bool first = true;
  visit_members(v_, [&](std::string_view name, const auto& m) {
    if (!first) s += ", ";
    first = false;
    s += name;
    s += ": ";
    put_debug(s, m);
  });
  s += " }";
  return s;
}

PlanResult PlanResult::read(const De& de, uint32_t i) {
  const uint32_t k = wire::read_tag(de, i, kTag, kUnion, kNames);
  // The members around the tag are buffered content from here on.
  const De b = de.buffered();
  if (k == 0) return read_variant<Success>(b, i, kNames[0]);
  return read_variant<Failed>(b, i, kNames[1]);
}

core::Result<PlanResult, std::string> PlanResult::from_json(std::string_view text) {
  return wire::from_json<PlanResult>(text, &PlanResult::read);
}

core::Result<PlanResult, std::string> PlanResult::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<PlanResult>(bytes, &PlanResult::read);
}

}  // namespace vela::protocol
