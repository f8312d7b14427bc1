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
  static constexpr auto fields() { return std::make_tuple(field("value", &InlineValue::value)); }
};
template <>
struct Members<StoredValue> {
  static constexpr auto fields() { return std::make_tuple(field("data_ref", &StoredValue::data_ref)); }
};

// f(variant name, variant, its fields) for the variant `u` holds.
template <class U, class F>
decltype(auto) with_variant(const U& u, F&& f) {
  if (const auto* in = u.template as<InlineValue>()) return f(U::kNames[0], *in, Members<InlineValue>::fields());
  return f(U::kNames[1], *u.template as<StoredValue>(), Members<StoredValue>::fields());
}

}  // namespace

// ---------------------------------------------------------------- both unions

template <class Self>
void InlineOrReference<Self>::write_json(std::string& out) const {
  with_variant(*this, [&](std::string_view name, const auto& v, const auto& table) {
    wire::write_variant_json<wire::Forms>(out, Self::kTag, name, v, table);
  });
}

template <class Self>
void InlineOrReference<Self>::write_msgpack(core::MpWriter& w) const {
  with_variant(*this, [&](std::string_view name, const auto& v, const auto& table) {
    wire::write_variant_msgpack<wire::Forms>(w, name, v, table);
  });
}

template <class Self>
Self InlineOrReference<Self>::read(const De& de, uint32_t i) {
  const uint32_t k = wire::read_tag(de, i, Self::kTag, Self::kUnion, kNames);
  // The members around the tag are buffered content from here on.
  const De b = de.buffered();
  if (k == 0)
    return Self(wire::read_variant<wire::Forms>(b, i, Self::kUnion, kNames[0], Self::kTag,
                                                Members<Inline>::fields(), Inline{}));
  return Self(wire::read_variant<wire::Forms>(b, i, Self::kUnion, kNames[1], Self::kTag,
                                              Members<Reference>::fields(), Reference{core::DataRef::Local{}}));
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
template class InlineOrReference<OutputDelivery>;

// ---------------------------------------------------------------- InputSource

core::Result<core::Value> InputSource::resolve(const core::LocalDataStore& store) const {
  if (const auto* in = as<Inline>()) return in->value;
  auto got = store.get(as<Reference>()->data_ref);
  if (!got.ok()) {
    VELA_LOG(Warn, kLogTarget, "Failed to resolve DataRef: " + got.error().display(), {});
    return std::move(got).error();
  }
  return std::move(got).value();
}

// ---------------------------------------------------------------- OutputDelivery

core::Doc OutputDelivery::to_doc() const {
  core::Doc::Object m = with_variant(*this, [](std::string_view, const auto& v, const auto& table) {
    return wire::doc_members<wire::Forms>(v, table);
  });
  m.emplace_back(std::string(kTag), core::Doc::str(std::string(kNames[static_cast<size_t>(kind())])));
  return core::Doc::object(std::move(m));
}

std::string OutputDelivery::debug() const {
  std::string s;
  with_variant(*this, [&](std::string_view name, const auto& v, const auto& table) {
    wire::write_debug<wire::Forms>(s, name, v, table);
  });
  return s;
}

}  // namespace vela::protocol
