/*
 * Writes and reads the two Inline-or-Reference unions, InputSource and OutputDelivery, through one
 * shared template. JSON puts the union's own tag key first, then the variant name and its single
 * member. MessagePack writes a two-element array holding the variant name and then the payload.
 * Reading finds the tag first and then reads that variant's one member. InputSource can also turn
 * itself into a value, fetching a Reference from a local store, and OutputDelivery adds a document
 * and a debug form.
 */
#include "protocol/io_records.h"

#include <tuple>

#include "core/field_table.h"
#include "core/log.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::field;

namespace {

// InputSource and OutputDelivery share one shape: Inline {value} or
// Reference {data_ref} behind a tag of their own, so one writer and one
// reader serve both.
template <class V>
struct Members;
template <>
struct Members<InlineValue> {
  // Each variant has exactly one member, so its field table lists only that member for
  // read_variant_fields.
  static constexpr auto fields() { return std::make_tuple(field("value", &InlineValue::value)); }
};
template <>
struct Members<StoredValue> {
  static constexpr auto fields() { return std::make_tuple(field("data_ref", &StoredValue::data_ref)); }
};

// The member's C++ type picks which of these two readers read_variant_of calls.
void read_member(const De& de, uint32_t i, core::Value& v) { v = core::Value::read(de, i); }
void read_member(const De& de, uint32_t i, core::DataRef& r) { r = core::DataRef::read(de, i); }

// `v` arrives with placeholders and leaves with the members read.
template <class V>
V read_variant_of(const De& de, uint32_t i, std::string_view union_name, std::string_view variant,
                  std::string_view tag, V v) {
  wire::read_variant_fields(de, i, wire::variant_expecting(union_name, variant), Members<V>::fields(), v, tag,
                            [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return v;
}

}  // namespace

// ---------------------------------------------------------------- both unions

template <class Self>
void InlineOrReference<Self>::write_json(std::string& out) const {
  out.push_back('{');
  core::json::write_key(out, Self::kTag);
  // The tag key opens the object, followed by the variant name and its one member.
  if (const auto* in = as<Inline>()) {
    out += "\"Inline\",\"value\":";
    in->value.write_json(out);
  } else {
    out += "\"Reference\",\"data_ref\":";
    as<Reference>()->data_ref.write_json(out);
  }
  out.push_back('}');
}

template <class Self>
void InlineOrReference<Self>::write_msgpack(core::MpWriter& w) const {
  // The MessagePack form is positional: variant name, then payload, with no tag key.
  w.array(2);
  if (const auto* in = as<Inline>()) {
    w.str(kNames[0]);
    in->value.write_msgpack(w);
  } else {
    w.str(kNames[1]);
    as<Reference>()->data_ref.write_msgpack(w);
  }
}

template <class Self>
Self InlineOrReference<Self>::read(const De& de, uint32_t i) {
  // k indexes kNames: 0 is Inline and 1 is Reference, the same order the writers use.
  const uint32_t k = wire::read_tag(de, i, Self::kTag, Self::kUnion, kNames);
  // The members around the tag are buffered content from here on.
  const De b = de.buffered();
  if (k == 0) return Self(read_variant_of(b, i, Self::kUnion, kNames[0], Self::kTag, Inline{}));
  // A Reference starts with a Local data_ref as its placeholder, which the read then overwrites.
  return Self(read_variant_of(b, i, Self::kUnion, kNames[1], Self::kTag, Reference{core::DataRef::Local{}}));
}

template <class Self>
core::Result<Self, std::string> InlineOrReference<Self>::from_json(std::string_view text) {
  return wire::from_json<Self>(text, &InlineOrReference::read);
}

template <class Self>
core::Result<Self, std::string> InlineOrReference<Self>::from_msgpack(std::string_view bytes) {
  return wire::from_msgpack<Self>(bytes, &InlineOrReference::read);
}

template class InlineOrReference<InputSource>;
// Explicit instantiations: the template's members are defined only here, so both unions get their
// code in this file.
template class InlineOrReference<OutputDelivery>;

// ---------------------------------------------------------------- InputSource

core::Result<core::Value> InputSource::resolve(const core::LocalDataStore& store) const {
  // An inline value is returned as it is, without touching the store.
  if (const auto* in = as<Inline>()) return in->value;
  auto got = store.get(as<Reference>()->data_ref);
  // A store failure is logged as a warning, and its error is handed back unchanged.
  if (!got.ok()) {
    VELA_LOG(Warn, kLogTarget, "Failed to resolve DataRef: " + got.error().display(), {});
    return std::move(got).error();
  }
  return std::move(got).value();
}

// ---------------------------------------------------------------- OutputDelivery

core::Doc OutputDelivery::to_doc() const {
  // The tag member comes first, then the payload, in the same order as write_json.
  core::Doc::Object m;
  if (const auto* in = as<Inline>()) {
    m.emplace_back(std::string(kTag), core::Doc::str("Inline"));
    m.emplace_back("value", in->value.to_doc());
  } else {
    m.emplace_back(std::string(kTag), core::Doc::str("Reference"));
    m.emplace_back("data_ref", as<Reference>()->data_ref.to_doc());
  }
  return core::Doc::object(std::move(m));
}

std::string OutputDelivery::debug() const {
  if (const auto* in = as<Inline>()) return "Inline { value: " + in->value.debug() + " }";
  return "Reference { data_ref: " + as<Reference>()->data_ref.debug() + " }";
}

}  // namespace vela::protocol
