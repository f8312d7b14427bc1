/*
 * Gives the plan payload records their JSON and MessagePack forms and reads them back from either.
 * Each record's members are listed once in a field table, and the shared wire helpers walk that
 * table to write a named object or a positional array and to read either one. The local Forms adds
 * base64 text for pickled bytes and a size-type reader for batch sizes. ExecutionMode is written
 * by hand: its variant name either wraps the Fit record or stands alone as "Forward". Each
 * from_json and from_msgpack hands the parse to the matching read and returns the record or an
 * error text.
 */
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
  // A positional array may stop after state, because the two members after it are Defaulted. Only
  // the named form may also leave out state.
  return std::make_tuple(field("node_id", &SerializedFilter::node_id),
                         field("pickled_filter", &SerializedFilter::pickled_filter),
                         field("state", &SerializedFilter::state, Presence::Optional),
                         field("requirements", &SerializedFilter::requirements, Presence::Defaulted),
                         field("trainable", &SerializedFilter::trainable, Presence::Defaulted));
}

constexpr auto fit_fields() {
  // A named Fit body may leave out y. Either form may leave off batch_size.
  return std::make_tuple(field("y", &ExecutionMode::Fit::y, Presence::Optional),
                         field("batch_size", &ExecutionMode::Fit::batch_size, Presence::Defaulted));
}

constexpr auto plan_fields() {
  // plan_id, plan and metadata carry no Presence, so both forms must hold them. input may be
  // missing only from the named form.
  return std::make_tuple(field("plan_id", &SerializedPlan::plan_id), field("plan", &SerializedPlan::plan),
                         field("input", &SerializedPlan::input, Presence::Optional),
                         field("filters", &SerializedPlan::filters, Presence::Defaulted),
                         field("mode", &SerializedPlan::mode, Presence::Defaulted),
                         field("metadata", &SerializedPlan::metadata));
}

// ---------------------------------------------------------------- members

// The shared forms; the pickled bytes travel as base64 text, never bin, in
// both encodings, and a batch size is a machine word.
struct Forms : wire::Forms {
  using wire::Forms::json;
  using wire::Forms::mp;
  using wire::Forms::read;

  // A same-named static declared here would hide the base class's overloads for every other member
  // type, so the using-declarations above keep them visible. These overloads add only the
  // pickled-byte case.
  static void json(std::string& out, const std::vector<uint8_t>& pickled) {
    json::write_str(out, wire::base64_encode(pickled));
  }
  static void mp(MpWriter& w, const std::vector<uint8_t>& pickled) { w.str(wire::base64_encode(pickled)); }
  // The byte vector is replaced wholesale by the bytes decoded from the text at node i.
  static void read(const De& de, uint32_t i, std::vector<uint8_t>& pickled, std::string_view) {
    pickled = wire::read_base64(de, i);
  }
  // A batch size is read as an unsigned 64-bit number, with "usize" as the type named on failure.
  // This overload takes precedence over any base overload with the same signature.
  static void read(const De& de, uint32_t i, uint64_t& n, std::string_view) { n = de.read_u64(i, "usize"); }
};

}  // namespace

// ---------------------------------------------------------------- SerializedFilter

void SerializedFilter::write_json(std::string& out) const {
  wire::write_record_json<Forms>(out, *this, filter_fields());
}
void SerializedFilter::write_msgpack(MpWriter& w) const {
  wire::write_record_msgpack<Forms>(w, *this, filter_fields());
}

SerializedFilter SerializedFilter::read(const De& de, uint32_t i) {
  return wire::read_record<Forms, SerializedFilter>(de, i, "struct SerializedFilter", filter_fields());
}

core::Result<SerializedFilter, std::string> SerializedFilter::from_json(std::string_view text) {
  return wire::from_json<SerializedFilter>(text, &SerializedFilter::read);
}

core::Result<SerializedFilter, std::string> SerializedFilter::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<SerializedFilter>(bytes, &SerializedFilter::read);
}

// ---------------------------------------------------------------- ExecutionMode

void ExecutionMode::write_json(std::string& out) const {
  // Fit is externally tagged: a one-member object keyed by the variant name, so the reader meets
  // the name as the only key. The inner object comes from the same table the reader uses.
  if (const Fit* f = as_fit()) {
    out += "{\"Fit\":";
    wire::write_record_json<Forms>(out, *f, fit_fields());
    out.push_back('}');
  } else {
    // Forward carries no data, so only its name is written, as a JSON string.
    json::write_str(out, "Forward");
  }
}

void ExecutionMode::write_msgpack(MpWriter& w) const {
  if (const Fit* f = as_fit()) {
    // Mirrors the JSON form: a one-entry map from "Fit" to the record body, or the bare name
    // string for Forward.
    w.map(1);
    w.str("Fit");
    wire::write_record_msgpack<Forms>(w, *f, fit_fields());
  } else {
    w.str("Forward");
  }
}

namespace {

// What a log line tells of labels: their kind and shape or count, never
// their values, which are the user's data.
std::string outline(const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::Tensor:
      return "Tensor(shape=" +
             core::text::debug_list(v.shape(), [](uint64_t n) { return std::to_string(n); }) + ")";
    case Kind::Json: {
      const core::Doc& d = v.doc();
      if (d.kind() == core::Doc::Kind::Array) return "Json(array, len=" + std::to_string(d.as_array().size()) + ")";
      if (d.kind() == core::Doc::Kind::Object) return "Json(object, len=" + std::to_string(d.as_object().size()) + ")";
      // Names for the scalar document kinds, indexed by the kind's numeric value. Arrays and
      // objects have already returned above, so only scalar kinds reach this table.
      static constexpr std::string_view kScalars[] = {"null", "bool", "number", "number", "number", "string"};
      return "Json(" + std::string(kScalars[static_cast<size_t>(d.kind())]) + ")";
    }
    case Kind::Bytes:
    case Kind::Object:
    case Kind::Empty: return v.display();  // a byte count at most
  }
  return {};
}

}  // namespace

std::string ExecutionMode::log_text() const {
  const Fit* f = as_fit();
  if (!f) return "Forward";
  std::string s = "Fit { y: ";
  // An absent label renders through debug_opt as None. A present one goes through outline, so the
  // log shows only its kind and size, not its contents.
  s += core::text::debug_opt(f->y, outline);
  s += ", batch_size: ";
  s += core::text::debug_opt(f->batch_size, [](uint64_t n) { return std::to_string(n); });
  s += " }";
  return s;
}

ExecutionMode ExecutionMode::read(const De& de, uint32_t i) {
  uint32_t body = core::kAbsent;
  // The returned index into kNames is cast to Kind, so kNames must stay in the enum's order. body
  // stays kAbsent when no payload follows the name.
  const auto k = static_cast<Kind>(core::read_external_tag(de, i, kNames, true, body));
  if (k == Kind::Forward) {
    // Forward takes no payload, and read_unit_payload checks whatever body came with it.
    core::read_unit_payload(de, body);
    return Forward{};
  }
  // A bare "Fit" string has no body. It is reported as a unit variant found where a struct variant
  // was expected.
  if (body == core::kAbsent) de.invalid_type_found("unit variant", "struct variant", i, core::At::End);
  // The body may be a map (named members) or a sequence (positional members). Anything else fails
  // before the record reader runs.
  if (de.kind(body) != core::TreeKind::Map && de.kind(body) != core::TreeKind::Seq)
    de.invalid_type(body, "struct variant");
  return wire::read_record<Forms, Fit>(de, body, "struct variant ExecutionMode::Fit", fit_fields());
}

core::Result<ExecutionMode, std::string> ExecutionMode::from_json(std::string_view text) {
  return wire::from_json<ExecutionMode>(text, &ExecutionMode::read);
}

core::Result<ExecutionMode, std::string> ExecutionMode::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<ExecutionMode>(bytes, &ExecutionMode::read);
}

// ---------------------------------------------------------------- SerializedPlan

void SerializedPlan::write_json(std::string& out) const { wire::write_record_json<Forms>(out, *this, plan_fields()); }
void SerializedPlan::write_msgpack(MpWriter& w) const { wire::write_record_msgpack<Forms>(w, *this, plan_fields()); }

SerializedPlan SerializedPlan::read(const De& de, uint32_t i) {
  return wire::read_record<Forms, SerializedPlan>(de, i, "struct SerializedPlan", plan_fields());
}

core::Result<SerializedPlan, std::string> SerializedPlan::from_json(std::string_view text) {
  return wire::from_json<SerializedPlan>(text, &SerializedPlan::read);
}

core::Result<SerializedPlan, std::string> SerializedPlan::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<SerializedPlan>(bytes, &SerializedPlan::read);
}

}  // namespace vela::protocol
