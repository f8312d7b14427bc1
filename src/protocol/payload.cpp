#include "protocol/payload.h"

#include <tuple>

#include "core/field_table.h"
#include "core/text.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::field;
using core::MpWriter;
using core::Presence;
using core::Value;
namespace json = core::json;

namespace {

// Each record's members in declaration order, once, for both writers and
// the reader. A member the positional form may leave off is Defaulted; one
// only the named form may leave out is Optional.
constexpr auto filter_fields() {
  return std::make_tuple(field("node_id", &SerializedFilter::node_id),
                         field("pickled_filter", &SerializedFilter::pickled_filter),
                         field("state", &SerializedFilter::state, Presence::Optional),
                         field("requirements", &SerializedFilter::requirements, Presence::Defaulted),
                         field("trainable", &SerializedFilter::trainable, Presence::Defaulted));
}

constexpr auto fit_fields() {
  return std::make_tuple(field("y", &ExecutionMode::Fit::y, Presence::Optional),
                         field("batch_size", &ExecutionMode::Fit::batch_size, Presence::Defaulted));
}

constexpr auto plan_fields() {
  return std::make_tuple(field("plan_id", &SerializedPlan::plan_id), field("plan", &SerializedPlan::plan),
                         field("input", &SerializedPlan::input, Presence::Optional),
                         field("filters", &SerializedPlan::filters, Presence::Defaulted),
                         field("mode", &SerializedPlan::mode, Presence::Defaulted),
                         field("metadata", &SerializedPlan::metadata));
}

// ---------------------------------------------------------------- members

using wire::put_json;
using wire::put_mp;
// The pickled bytes travel as base64 text, never bin, in both encodings.
void put_json(std::string& out, const std::vector<uint8_t>& pickled) {
  json::write_str(out, wire::base64_encode(pickled));
}
void put_mp(MpWriter& w, const std::vector<uint8_t>& pickled) { w.str(wire::base64_encode(pickled)); }

template <class Obj, class Table>
void write_record_json(std::string& out, const Obj& obj, const Table& table) {
  wire::write_record_json(out, obj, table, [](std::string& o, const auto& v) { put_json(o, v); });
}

template <class Obj, class Table>
void write_record_msgpack(MpWriter& w, const Obj& obj, const Table& table) {
  wire::write_record_msgpack(w, obj, table, [](MpWriter& o, const auto& v) { put_mp(o, v); });
}

void read_member(const De& de, uint32_t i, std::string& s) { s = wire::read_text(de, i); }
void read_member(const De& de, uint32_t i, bool& b) { b = de.read_bool(i); }
void read_member(const De& de, uint32_t i, std::vector<uint8_t>& pickled) { pickled = wire::read_base64(de, i); }
void read_member(const De& de, uint32_t i, std::vector<std::string>& items) { items = wire::read_text_list(de, i); }
void read_member(const De& de, uint32_t i, std::optional<Value>& v) {
  v = wire::read_opt<Value>(de, i, &Value::read);
}
void read_member(const De& de, uint32_t i, std::optional<uint64_t>& n) {
  n = wire::read_opt<uint64_t>(de, i, [](const De& d, uint32_t k) { return wire::read_u64(d, k, "usize"); });
}
void read_member(const De& de, uint32_t i, compiler::ExecutionPlan& p) { p = compiler::ExecutionPlan::read(de, i); }
void read_member(const De& de, uint32_t i, std::optional<InputSource>& in) {
  in = wire::read_opt<InputSource>(de, i, &InputSource::read);
}
void read_member(const De& de, uint32_t i, std::vector<SerializedFilter>& filters) {
  wire::require_seq(de, i);
  filters.clear();
  filters.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) { filters.push_back(SerializedFilter::read(de, c)); });
}
void read_member(const De& de, uint32_t i, ExecutionMode& m) { m = ExecutionMode::read(de, i); }
void read_member(const De& de, uint32_t i, core::Doc& d) { d = wire::read_document(de, i); }

}  // namespace

// ---------------------------------------------------------------- SerializedFilter

void SerializedFilter::write_json(std::string& out) const { write_record_json(out, *this, filter_fields()); }
void SerializedFilter::write_msgpack(MpWriter& w) const { write_record_msgpack(w, *this, filter_fields()); }

SerializedFilter SerializedFilter::read(const De& de, uint32_t i) {
  SerializedFilter f;
  core::read_table(de, i, "struct SerializedFilter", filter_fields(), f,
                   [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return f;
}

core::Result<SerializedFilter, std::string> SerializedFilter::from_json(std::string_view text) {
  return wire::from_json<SerializedFilter>(text, &SerializedFilter::read);
}

core::Result<SerializedFilter, std::string> SerializedFilter::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<SerializedFilter>(bytes, &SerializedFilter::read);
}

// ---------------------------------------------------------------- ExecutionMode

void ExecutionMode::write_json(std::string& out) const {
  if (const Fit* f = as_fit()) {
    out += "{\"Fit\":";
    write_record_json(out, *f, fit_fields());
    out.push_back('}');
  } else {
    json::write_str(out, "Forward");
  }
}

void ExecutionMode::write_msgpack(MpWriter& w) const {
  if (const Fit* f = as_fit()) {
    w.map(1);
    w.str("Fit");
    write_record_msgpack(w, *f, fit_fields());
  } else {
    w.str("Forward");
  }
}

std::string ExecutionMode::log_text() const {
  const Fit* f = as_fit();
  if (!f) return "Forward";
  std::string s = "Fit { y: ";
  s += core::text::debug_opt(f->y, [](const Value& v) { return v.debug(); });
  s += ", batch_size: ";
  s += core::text::debug_opt(f->batch_size, [](uint64_t n) { return std::to_string(n); });
  s += " }";
  return s;
}

ExecutionMode ExecutionMode::read(const De& de, uint32_t i) {
  uint32_t body = core::kAbsent;
  const auto k = static_cast<Kind>(core::read_external_tag(de, i, kNames, true, body));
  if (k == Kind::Forward) {
    core::read_unit_payload(de, body);
    return Forward{};
  }
  if (body == core::kAbsent) de.invalid_type_found("unit variant", "struct variant", i, core::At::End);
  if (de.kind(body) != core::TreeKind::Map && de.kind(body) != core::TreeKind::Seq)
    de.invalid_type(body, "struct variant");
  Fit f;
  core::read_table(de, body, "struct variant ExecutionMode::Fit", fit_fields(), f,
                   [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return f;
}

core::Result<ExecutionMode, std::string> ExecutionMode::from_json(std::string_view text) {
  return wire::from_json<ExecutionMode>(text, &ExecutionMode::read);
}

core::Result<ExecutionMode, std::string> ExecutionMode::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<ExecutionMode>(bytes, &ExecutionMode::read);
}

// ---------------------------------------------------------------- SerializedPlan

void SerializedPlan::write_json(std::string& out) const { write_record_json(out, *this, plan_fields()); }
void SerializedPlan::write_msgpack(MpWriter& w) const { write_record_msgpack(w, *this, plan_fields()); }

SerializedPlan SerializedPlan::read(const De& de, uint32_t i) {
  SerializedPlan p;
  core::read_table(de, i, "struct SerializedPlan", plan_fields(), p,
                   [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return p;
}

core::Result<SerializedPlan, std::string> SerializedPlan::from_json(std::string_view text) {
  return wire::from_json<SerializedPlan>(text, &SerializedPlan::read);
}

core::Result<SerializedPlan, std::string> SerializedPlan::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<SerializedPlan>(bytes, &SerializedPlan::read);
}

}  // namespace vela::protocol
