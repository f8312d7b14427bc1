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

// A plan's input, the optional `input` member of a shipped plan.
class InputSource {
 public:
  using Inline = InlineValue;
  using Reference = StoredValue;
  enum class Kind : uint8_t { Inline, Reference };
  static constexpr std::string_view kNames[] = {"Inline", "Reference"};
  static constexpr std::string_view kTag = "source";

  InputSource(Inline v) : v_(std::move(v)) {}     // NOLINT: implicit by design
  InputSource(Reference v) : v_(std::move(v)) {}  // NOLINT
  static InputSource inline_value(core::Value v) { return Inline{std::move(v)}; }
  static InputSource reference(core::DataRef r) { return Reference{std::move(r)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // {"source":"Inline","value":...} / {"source":"Reference","data_ref":...}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  // ["Inline", value] / ["Reference", data_ref]
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }

  // Reads the record at node `i` of a parsed message (throws DeError).
  static InputSource read(const core::De& de, uint32_t i);
  static core::Result<InputSource, std::string> from_json(std::string_view text);
  static core::Result<InputSource, std::string> from_msgpack(std::string_view bytes);

  // The value the plan runs on: an inline value (sharing its payload), or
  // the stored value the reference names. A reference the store cannot
  // read is logged as a warning ("Failed to resolve DataRef: {}") and its
  // error returned: a plan must not run on nothing in place of lost input.
  core::Result<core::Value> resolve(const core::LocalDataStore& store) const;

  bool operator==(const InputSource&) const = default;

 private:
  std::variant<Inline, Reference> v_;
};

// How a plan's output comes back from a worker.
class OutputDelivery {
 public:
  using Inline = InlineValue;
  using Reference = StoredValue;
  enum class Kind : uint8_t { Inline, Reference };
  static constexpr std::string_view kNames[] = {"Inline", "Reference"};
  static constexpr std::string_view kTag = "delivery";

  OutputDelivery(Inline v) : v_(std::move(v)) {}     // NOLINT: implicit by design
  OutputDelivery(Reference v) : v_(std::move(v)) {}  // NOLINT
  static OutputDelivery inline_value(core::Value v) { return Inline{std::move(v)}; }
  static OutputDelivery reference(core::DataRef r) { return Reference{std::move(r)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // {"delivery":"Inline","value":...} / {"delivery":"Reference","data_ref":...}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }
  // The same members as a generic document (members in name order).
  core::Doc to_doc() const;
  // Inline { value: .. } / Reference { data_ref: .. }
  std::string debug() const;

  static OutputDelivery read(const core::De& de, uint32_t i);
  static core::Result<OutputDelivery, std::string> from_json(std::string_view text);
  static core::Result<OutputDelivery, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const OutputDelivery&) const = default;

 private:
  std::variant<Inline, Reference> v_;
};

}  // namespace vela::protocol
