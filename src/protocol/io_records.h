// Where a shipped plan's input comes from and how its output comes back:
// the value itself, or a reference to where it is stored. Both are unions
// tagged inside their object ("source", "delivery") with the variants Inline
// {value} and Reference {data_ref}, written and read by the protocol's
// shared wire rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/data_ref.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/store.h"
#include "core/value.h"

namespace vela::protocol {

struct InlineValue {
  core::Value value;
  bool operator==(const InlineValue&) const = default;
};

struct StoredValue {
  core::DataRef data_ref;
  bool operator==(const StoredValue&) const = default;
};

// The shape both unions share: Inline {value} or Reference {data_ref}
// behind the tag `Self::kTag`, with `Self::kUnion` naming it in texts.
template <class Self>
class InlineOrReference {
 public:
  using Inline = InlineValue;
  using Reference = StoredValue;
  enum class Kind : uint8_t { Inline, Reference };
  static constexpr std::string_view kNames[] = {"Inline", "Reference"};

  InlineOrReference(Inline v) : v_(std::move(v)) {}     // NOLINT: implicit by design
  InlineOrReference(Reference v) : v_(std::move(v)) {}  // NOLINT
  static Self inline_value(core::Value v) { return Self(Inline{std::move(v)}); }
  static Self reference(core::DataRef r) { return Self(Reference{std::move(r)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // {"<tag>":"Inline","value":...} / {"<tag>":"Reference","data_ref":...}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  // ["Inline", value] / ["Reference", data_ref]
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }

  // Reads the record at node `i` of a parsed message (throws DeError).
  static Self read(const core::De& de, uint32_t i);
  static core::Result<Self, std::string> from_json(std::string_view text);
  static core::Result<Self, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const InlineOrReference&) const = default;

 private:
  std::variant<Inline, Reference> v_;
};

// A plan's input, the optional `input` member of a shipped plan.
class InputSource : public InlineOrReference<InputSource> {
 public:
  static constexpr std::string_view kTag = "source";
  static constexpr std::string_view kUnion = "InputSource";
  using InlineOrReference::InlineOrReference;

  // The value the plan runs on: an inline value (sharing its payload), or
  // the stored value the reference names. A reference the store cannot
  // read is logged as a warning ("Failed to resolve DataRef: {}") and its
  // error returned: a plan must not run on nothing in place of lost input.
  core::Result<core::Value> resolve(const core::LocalDataStore& store) const;
};

// How a plan's output comes back from a worker.
class OutputDelivery : public InlineOrReference<OutputDelivery> {
 public:
  static constexpr std::string_view kTag = "delivery";
  static constexpr std::string_view kUnion = "OutputDelivery";
  using InlineOrReference::InlineOrReference;

  // The same members as a generic document (members in name order).
  core::Doc to_doc() const;
  // Inline { value: .. } / Reference { data_ref: .. }
  std::string debug() const;
};

extern template class InlineOrReference<InputSource>;
extern template class InlineOrReference<OutputDelivery>;

}  // namespace vela::protocol
