/*
 * Writes and reads the filter kind and RemoteTarget as external-tagged variants, and gives two
 * Filter defaults. Both readers take a variant index from `read_external_tag` and cast it to the
 * enum, so each names table must list names in the same order as its enum. `payload` starts as
 * `kAbsent` and stays so when the input carries no payload.
 */
#include "core/filter.h"

#include "core/text.h"

namespace vela::core {

void write_json(std::string& out, FilterKind k) { json::write_str(out, name(k)); }

Doc to_doc(FilterKind k) { return Doc::str(std::string(name(k))); }

FilterKind read_filter_kind(const De& de, uint32_t i) {
  uint32_t payload = kAbsent;
  // The index returned is the position of the matched name in `kFilterKindNames`.
  auto k = static_cast<FilterKind>(read_external_tag(de, i, kFilterKindNames, de.is_msgpack(), payload));
  // Every filter kind is a unit variant, so any payload that was found must be an empty one.
  read_unit_payload(de, payload);
  return k;
}

Result<FilterKind, std::string> filter_kind_from_json(std::string_view text) {
  // Buffered content is passed here, as the header asks of callers.
  return read_json<FilterKind>(text, [](const De& de, uint32_t i) { return read_filter_kind(de.buffered(), i); });
}

std::string RemoteTarget::debug() const {
  std::string s(name());
  s += "(";
  text::append_debug_str(s, value);
  s += ")";
  return s;
}

void RemoteTarget::write_json(std::string& out) const {
  out.push_back('{');
  json::write_key(out, name());
  json::write_str(out, value);
  out.push_back('}');
}

void RemoteTarget::write_msgpack(MpWriter& w) const {
  w.map(1);
  w.str(name());
  w.str(value);
}

RemoteTarget RemoteTarget::read(const De& de, uint32_t i) {
  uint32_t payload = kAbsent;
  auto kind = static_cast<Kind>(read_external_tag(de, i, kNames, de.is_msgpack(), payload));
  // A bare name leaves `payload` at `kAbsent`, so the input is reported as a unit variant where a
  // newtype variant carrying the target text was expected.
  if (payload == kAbsent) de.invalid_type_found("unit variant", "newtype variant", i, At::End);
  return RemoteTarget{kind, std::string(de.read_str(payload, "a string"))};
}

Result<RemoteTarget, std::string> RemoteTarget::from_json(std::string_view text) {
  return read_json<RemoteTarget>(text, [](const De& de, uint32_t i) { return read(de.buffered(), i); });
}

Result<RemoteTarget, std::string> RemoteTarget::from_msgpack(std::string_view bytes) {
  // The MessagePack reader passes `de` as given, while `from_json` passes `de.buffered()`.
  return read_msgpack<RemoteTarget>(bytes, [](const De& de, uint32_t i) { return read(de, i); });
}

std::optional<Result<CompositeFitOutput>> Filter::composite_fit(const std::vector<std::string>& /*node_ids*/,
                                                                const Value& /*x*/,
                                                                const std::optional<Value>& /*y*/) const {
  // Absent means the caller falls back to fitting each node on its own.
  return std::nullopt;
}

CachedForward Filter::forward_cached(const Value& x, const Value& state) const {
  // `ran` is always set here and `unloadable` left empty, since every state is taken as loaded.
  return CachedForward{forward(x, state), {}};
}

}  // namespace vela::core
