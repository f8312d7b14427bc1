/*
 * Encodes and decodes a plan run's outcome and the node-id-to-value state maps it carries. The
 * state-map helpers write and read a map of text keys to values in the map's own order. A local
 * Forms plugs those helpers into the shared wire helpers, so a Success's states use them.
 * PlanResult's writers take the variant held, its name from kNames by index and its field table by
 * type, and pass all three to the wire helpers. The reader first finds the "status" tag, then
 * reads the rest of the object as that variant.
 */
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
  // A comma goes before every member but the first, so an empty map writes {}.
  out.push_back('{');
  bool first = true;
  for (const auto& [id, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    json::write_key(out, id);
    // Each value is written in the shared JSON form for a Value.
    wire::Forms::json(out, v);
  }
  out.push_back('}');
}

void write_state_map_msgpack(MpWriter& w, const StateMap& m) {
  // A MessagePack map header holds a 32-bit count, so the size is cast to that width.
  w.map(static_cast<uint32_t>(m.size()));
  for (const auto& [id, v] : m) {
    w.str(id);
    v.write_msgpack(w);
  }
}

Doc state_map_doc(const StateMap& m) {
  Doc::Object o;
  o.reserve(m.size());
  // Members keep the map's iteration order.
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
  // Each key is read as a string and each value through Value::read.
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
  // states is Defaulted, so a Success may arrive without it and then holds an empty map. output
  // and duration_ms must always be present.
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
  // The table is chosen by type: Success gets its own, and any other type falls to the Failed
  // table.
  if constexpr (std::is_same_v<V, PlanResult::Success>)
    return success_fields();
  else
    return failed_fields();
}

// The shared forms, and the state maps.
struct Forms : wire::Forms {
  using wire::Forms::debug;
  using wire::Forms::doc;
  using wire::Forms::json;
  using wire::Forms::mp;
  using wire::Forms::read;

  // These add the StateMap case to each form. The using-declarations above keep the base overloads
  // from being hidden.
  static void json(std::string& out, const StateMap& m) { write_state_map_json(out, m); }
  static void mp(MpWriter& w, const StateMap& m) { write_state_map_msgpack(w, m); }
  static Doc doc(const StateMap& m) { return state_map_doc(m); }
  static void debug(std::string& out, const StateMap& m) { out += state_map_debug(m); }
  static void read(const De& de, uint32_t i, StateMap& m, std::string_view) { m = read_state_map(de, i); }
};

// f(variant_name, variant, fields) for the variant held.
template <class Variant, class F>
decltype(auto) visit_variant(const Variant& v, F&& f) {
  return std::visit(
      [&](const auto& r) {
        using V = std::decay_t<decltype(r)>;
        // The name is taken from kNames at the variant's index, so the order of the alternatives
        // in v_ must match kNames and Kind.
        return f(PlanResult::kNames[v.index()], r, fields_of<V>());
      },
      v);
}

template <class V>
V read_variant(const De& de, uint32_t i, std::string_view variant) {
  return wire::read_variant<Forms, V>(de, i, kUnion, variant, PlanResult::kTag, fields_of<V>());
}

}  // namespace

uint64_t PlanResult::duration_ms() const {
  // Both alternatives carry duration_ms, so the visit needs no branch.
  return std::visit([](const auto& r) { return r.duration_ms; }, v_);
}

void PlanResult::write_json(std::string& out) const {
  visit_variant(v_, [&](std::string_view name, const auto& r, const auto& table) {
    wire::write_variant_json<Forms>(out, kTag, name, r, table);
  });
}

Doc PlanResult::to_doc() const {
  Doc::Object o = visit_variant(
      v_, [](std::string_view, const auto& r, const auto& table) { return wire::doc_members<Forms>(r, table); });
  // The tag member is appended after the variant's own members.
  o.emplace_back(std::string(kTag), Doc::str(std::string(kNames[v_.index()])));
  return Doc::object(std::move(o));
}

void PlanResult::write_msgpack(MpWriter& w) const {
  visit_variant(v_, [&](std::string_view name, const auto& r, const auto& table) {
    // Unlike JSON, no kTag is passed here: the variant name is carried by position.
    wire::write_variant_msgpack<Forms>(w, name, r, table);
  });
}

std::string PlanResult::debug() const {
  std::string s;
  visit_variant(v_, [&](std::string_view name, const auto& r, const auto& table) {
    wire::write_debug<Forms>(s, name, r, table);
  });
  return s;
}

PlanResult PlanResult::read(const De& de, uint32_t i) {
  // read_tag returns the index of the "status" value in kNames.
  const uint32_t k = wire::read_tag(de, i, kTag, kUnion, kNames);
  // The members around the tag are buffered content from here on.
  const De b = de.buffered();
  // Index 0 reads as Success, and any other index reads as Failed; with two names that is index 1.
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
