// The outcome of one plan run on a worker, as the worker reports it: how the
// output comes back, the run time and the fitted states, or the error text.
// A union tagged inside its object by "status"; compact JSON inside the
// plan-result control message, a positional array inside a stream's
// completion message, and a generic document and a debug form for the
// messages that carry it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/value.h"
#include "protocol/io_records.h"

namespace vela::protocol {

// ---------------------------------------------------------------- state maps

// Values by node id (fitted states, gradients) as the protocol's records
// carry them: a JSON object / MessagePack map of the values' own forms, in
// the map's order.
void write_state_map_json(std::string& out, const core::StateMap& m);
void write_state_map_msgpack(core::MpWriter& w, const core::StateMap& m);
core::Doc state_map_doc(const core::StateMap& m);
// {"a": Empty, "b": Tensor { .. }}
std::string state_map_debug(const core::StateMap& m);
// A map (anything else fails with "a map") of text keys to values; a key
// given twice keeps the later value.
core::StateMap read_state_map(const core::De& de, uint32_t i);

// ---------------------------------------------------------------- PlanResult

class PlanResult {
 public:
  struct Success {
    OutputDelivery output = OutputDelivery::inline_value(core::Value());
    uint64_t duration_ms = 0;
    // Fitted states by node id; empty unless the plan was fitted.
    core::StateMap states;
    bool operator==(const Success&) const = default;
  };
  struct Failed {
    std::string error;
    uint64_t duration_ms = 0;
    bool operator==(const Failed&) const = default;
  };
  enum class Kind : uint8_t { Success, Failed };
  static constexpr std::string_view kNames[] = {"Success", "Failed"};
  static constexpr std::string_view kTag = "status";

  PlanResult(Success s) : v_(std::move(s)) {}  // NOLINT: implicit by design
  PlanResult(Failed f) : v_(std::move(f)) {}   // NOLINT
  static PlanResult success(OutputDelivery output, uint64_t duration_ms, core::StateMap states = {}) {
    return Success{std::move(output), duration_ms, std::move(states)};
  }
  static PlanResult failed(std::string error, uint64_t duration_ms) { return Failed{std::move(error), duration_ms}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Success* as_success() const { return std::get_if<Success>(&v_); }
  const Failed* as_failed() const { return std::get_if<Failed>(&v_); }
  uint64_t duration_ms() const;

  // {"status":"Success","output":..,"duration_ms":..,"states":{..}} /
  // {"status":"Failed","error":..,"duration_ms":..}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  // The same members as a generic document (members in name order).
  core::Doc to_doc() const;
  // ["Success", output, duration_ms, {states}] / ["Failed", error, duration_ms]
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }
  // Success { output: Inline { value: Empty }, duration_ms: 3, states: {} } /
  // Failed { error: "boom", duration_ms: 3 }
  std::string debug() const;

  // Reads the result at node `i` of a parsed message (throws DeError).
  static PlanResult read(const core::De& de, uint32_t i);
  static core::Result<PlanResult, std::string> from_json(std::string_view text);
  static core::Result<PlanResult, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const PlanResult&) const = default;

 private:
  std::variant<Success, Failed> v_;
};

}  // namespace vela::protocol
