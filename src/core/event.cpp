/*
 * Serializes the event types and the PlanSummary and MetricRecord records in four forms: compact
 * JSON text, a generic Doc tree, a reader over a parsed tree, and a debug string. Each form walks
 * a record's fields() table and dispatches on each member's C++ type to one overload of
 * write_value, doc_value, read_value or debug_value. Events reuse this record machinery after
 * dispatching on the variant. Writing puts the "event_type" tag first. Reading resolves the tag to
 * a variant index, then calls a per-alternative reader from a table built at compile time.
 */
#include "core/event.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/text.h"

namespace vela::core {
namespace {

// ---------------------------------------------------------------- field values
//
// One overload set per operation, chosen by the member's C++ type. The field
// tables in event.h decide which members exist; these decide how each kind
// of value is written, put into a document, read and shown.

void write_value(std::string& out, const std::string& v) { json::write_str(out, v); }
void write_value(std::string& out, uint64_t v) { json::write_u64(out, v); }
void write_value(std::string& out, double v) { json::write_f64(out, v); }
// Floats go through the 32-bit text routine here, whereas doc_value widens them to double.
void write_value(std::string& out, float v) { text::append_json_f32(out, v); }
// Only whole milliseconds are kept: 1 s plus 2,500,000 ns gives 1000 + 2 = 1002.
void write_value(std::string& out, const Duration& v) { json::write_u64(out, v.as_millis()); }
void write_value(std::string& out, const UtcTime& v) {
  out.push_back('"');
  write_rfc3339(out, v);
  out.push_back('"');
}
void write_value(std::string& out, const Doc& v) { v.write_json(out); }
void write_value(std::string& out, FilterKind v) { write_json(out, v); }
void write_value(std::string& out, CacheTier v) { write_json(out, v); }
void write_value(std::string& out, const CacheKey& v) { v.write_json(out); }
void write_value(std::string& out, const PlanSummary& v) { v.write_json(out); }
void write_value(std::string& out, const MetricRecord& v) { v.write_json(out); }
// Elements are separated by commas, and an empty vector gives [].
void write_value(std::string& out, const std::vector<MetricRecord>& v) {
  out.push_back('[');
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out.push_back(',');
    v[k].write_json(out);
  }
  out.push_back(']');
}

Doc doc_value(const std::string& v) { return Doc::str(v); }
Doc doc_value(uint64_t v) { return Doc::u64(v); }
Doc doc_value(double v) { return Doc::f64(v); }
// Widened to exactly its value; written out later by the 64-bit rule.
Doc doc_value(float v) { return Doc::f64(static_cast<double>(v)); }
Doc doc_value(const Duration& v) { return Doc::u64(v.as_millis()); }
// Times become RFC 3339 strings, the same text that write_value puts in quotes.
Doc doc_value(const UtcTime& v) { return Doc::str(to_rfc3339(v)); }
Doc doc_value(const Doc& v) { return v; }
Doc doc_value(FilterKind v) { return to_doc(v); }
Doc doc_value(CacheTier v) { return to_doc(v); }
Doc doc_value(const CacheKey& v) { return v.to_doc(); }
Doc doc_value(const PlanSummary& v) { return v.to_doc(); }
Doc doc_value(const MetricRecord& v) { return v.to_doc(); }
Doc doc_value(const std::vector<MetricRecord>& v) {
  Doc::Array a;
  a.reserve(v.size());
  for (const auto& r : v) a.push_back(r.to_doc());
  return Doc::array(std::move(a));
}

void read_value(const De& de, uint32_t i, std::string& v) { v = std::string(de.read_str(i)); }
void read_value(const De& de, uint32_t i, uint64_t& v) { v = de.read_u64(i, "usize"); }
void read_value(const De& de, uint32_t i, double& v) { v = de.read_f64(i, "f64"); }
void read_value(const De& de, uint32_t i, float& v) { v = de.read_f32(i); }
// This inverts the millisecond write: 1002 becomes 1 s plus 2,000,000 ns, so precision below a
// millisecond is not restored.
void read_value(const De& de, uint32_t i, Duration& v) { v = Duration::from_millis(de.read_u64(i, "u64")); }
void read_value(const De& de, uint32_t i, UtcTime& v) { v = read_datetime(de, i); }
void read_value(const De& de, uint32_t i, Doc& v) { v = Doc::read(de, i); }
void read_value(const De& de, uint32_t i, FilterKind& v) { v = read_filter_kind(de, i); }
void read_value(const De& de, uint32_t i, CacheTier& v) { v = read_cache_tier(de, i); }
void read_value(const De& de, uint32_t i, CacheKey& v) { v = CacheKey::read(de, i); }
void read_value(const De& de, uint32_t i, PlanSummary& v) { v = PlanSummary::read(de, i); }
void read_value(const De& de, uint32_t i, MetricRecord& v) { v = MetricRecord::read(de, i); }
void read_value(const De& de, uint32_t i, std::vector<MetricRecord>& v) { v = read_metric_records(de, i); }

void debug_value(std::string& out, const std::string& v) { text::append_debug_str(out, v); }
void debug_value(std::string& out, uint64_t v) { text::append_u64(out, v); }
void debug_value(std::string& out, double v) { text::append_debug_f64(out, v); }
// Finite floats print with the 32-bit routine; NaN and infinities go through the 64-bit debug form
// instead.
void debug_value(std::string& out, float v) {
  if (std::isfinite(v))
    text::append_json_f32(out, v);
  else
    text::append_debug_f64(out, static_cast<double>(v));
}
void debug_value(std::string& out, const Duration& v) {
  text::append_u64(out, v.secs);
  if (v.nanos) {
    // Adding 10^9 pads nanos to nine digits, substr drops the leading 1, and trailing zeros are
    // trimmed. So 1 s plus 2,500,000 ns gives 1002500000, then "002500000", then "0025", then
    // "1.0025s". When nanos is zero, the output is just "1s". The uint32 sum stays below 2^32.
    std::string frac = std::to_string(1'000'000'000u + v.nanos).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 's';
}
void debug_value(std::string& out, const UtcTime& v) { write_rfc3339(out, v); }
void debug_value(std::string& out, const Doc& v) { out += v.debug(); }
void debug_value(std::string& out, FilterKind v) { out += name(v); }
void debug_value(std::string& out, CacheTier v) { out += name(v); }
void debug_value(std::string& out, const CacheKey& v) { out += v.debug(); }
void debug_value(std::string& out, const PlanSummary& v) { out += v.debug(); }
void debug_value(std::string& out, const MetricRecord& v) { out += v.debug(); }
void debug_value(std::string& out, const std::vector<MetricRecord>& v) {
  out += text::debug_list(v, [](const MetricRecord& r) { return r.debug(); });
}

// ---------------------------------------------------------------- records

template <class R>
constexpr size_t field_count() {
  // The field count comes from the tuple type that fields() returns, so it is known at compile
  // time.
  return std::tuple_size_v<decltype(R::fields())>;
}

// "name":value for every field, separated by commas; `after_first` when
// another member was written before them.
template <class R>
void write_members(std::string& out, const R& r, bool after_first) {
  for_each_field(R::fields(), [&](const auto& d) {
    if (after_first) out.push_back(',');
    after_first = true;
    json::write_key(out, d.name);
    write_value(out, r.*(d.member));
  });
}

template <class R>
void write_record(std::string& out, const R& r) {
  out.push_back('{');
  write_members(out, r, false);
  out.push_back('}');
}

template <class R>
Doc::Object doc_members(const R& r) {
  Doc::Object m;
  // One extra slot lets Event::to_doc append its tag without reallocating.
  m.reserve(field_count<R>() + 1);
  for_each_field(R::fields(), [&](const auto& d) { m.emplace_back(std::string(d.name), doc_value(r.*(d.member))); });
  return m;
}

// Name { a: 1, b: "x" }
template <class R>
std::string debug_record(const R& r) {
  static_assert(field_count<R>() > 0);  // every record and event has fields: always "Name { ... }"
  std::string out;
  debug_fields(out, R::kName, r, R::fields(), [](std::string& o, const auto& v) { debug_value(o, v); });
  return out;
}

template <class R>
R read_record(const De& de, uint32_t i, std::string_view expecting, std::string_view skip_key = {},
              uint32_t seq_skip = 0) {
  R r;
  read_table(
      de, i, expecting, R::fields(), r, [&](auto& member, uint32_t node) { read_value(de, node, member); }, skip_key,
      seq_skip);
  return r;
}

// ---------------------------------------------------------------- events

constexpr std::string_view kTag = "event_type";

template <class V>
Event read_event_body(const De& de, uint32_t i) {
  std::string expecting = "struct variant Event::";
  expecting += V::kName;
  // The "event_type" key and one leading array element are skipped, because read_internal_tag
  // already used them to choose this alternative. Errors name the expected type, e.g. "struct
  // variant Event::NodeStarted".
  return Event(read_record<V>(de, i, expecting, kTag, 1));
}

using BodyReader = Event (*)(const De&, uint32_t);

template <size_t... I>
constexpr std::array<BodyReader, sizeof...(I)> body_readers(std::index_sequence<I...>) {
  return {&read_event_body<std::variant_alternative_t<I, Event::Variant>>...};
}

constexpr auto kBodyReaders = body_readers(std::make_index_sequence<Event::kVariantCount>());

template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> variant_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Event::Variant>::kName...};
}

}  // namespace

// ---------------------------------------------------------------- PlanSummary

void PlanSummary::write_json(std::string& out) const { write_record(out, *this); }
std::string PlanSummary::to_json() const { return to_json_text(*this); }
Doc PlanSummary::to_doc() const { return Doc::object(doc_members(*this)); }
std::string PlanSummary::debug() const { return debug_record(*this); }
PlanSummary PlanSummary::read(const De& de, uint32_t i) { return read_record<PlanSummary>(de, i, "struct PlanSummary"); }

// ---------------------------------------------------------------- MetricRecord

void MetricRecord::write_json(std::string& out) const { write_record(out, *this); }
std::string MetricRecord::to_json() const { return to_json_text(*this); }
Doc MetricRecord::to_doc() const { return Doc::object(doc_members(*this)); }
std::string MetricRecord::debug() const { return debug_record(*this); }
MetricRecord MetricRecord::read(const De& de, uint32_t i) {
  return read_record<MetricRecord>(de, i, "struct MetricRecord");
}

std::vector<MetricRecord> read_metric_records(const De& de, uint32_t i) {
  // Anything that is not a sequence is rejected before len(i) slots are reserved. Each element is
  // read by MetricRecord::read, so a bad element throws from there.
  if (de.kind(i) != TreeKind::Seq) de.invalid_type(i, "a sequence");
  std::vector<MetricRecord> out;
  out.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) { out.push_back(MetricRecord::read(de, c)); });
  return out;
}

// ---------------------------------------------------------------- Event

const std::array<std::string_view, Event::kVariantCount> Event::kNames =
    variant_names(std::make_index_sequence<Event::kVariantCount>());
// Pins the alternative count at 21, so adding or removing an event fails to compile until this is
// updated.
static_assert(Event::kVariantCount == 21);

void Event::write_json(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        // The tag comes first, then the members with after_first set, so each member gets a
        // leading comma, e.g. {"event_type":"RunCompleted","run_id":"r","duration":1500}.
        out += "{\"event_type\":";
        json::write_str(out, v.kName);
        write_members(out, v, true);
        out.push_back('}');
      },
      v_);
}

std::string Event::to_json() const { return to_json_text(*this); }

Doc Event::to_doc() const {
  return std::visit(
      [](const auto& v) {
        Doc::Object m = doc_members(v);
        // The tag is appended after the fields, into the slot that doc_members reserved.
        m.emplace_back(std::string(kTag), Doc::str(std::string(v.kName)));
        return Doc::object(std::move(m));
      },
      v_);
}

std::string Event::debug() const {
  return std::visit([](const auto& v) { return debug_record(v); }, v_);
}

Event Event::read(const De& de, uint32_t i) {
  // The returned variant index selects the matching reader in kBodyReaders, which then reads the
  // body from the same node i.
  uint32_t index = read_internal_tag(de, i, kTag, "Event", kNames, true);
  return kBodyReaders[index](de, i);
}

Result<Event, std::string> Event::from_json(std::string_view text) {
  // Parsed text goes through the same Event::read that reads events from a tree.
  return read_json<Event>(text, [](const De& de, uint32_t i) { return read(de.document(), i); });
}

}  // namespace vela::core
