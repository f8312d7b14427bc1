// The unit of remote work: a compiled plan with the pickled filters of its
// nodes, its input and how to run it. Written as compact JSON inside the
// message that assigns a plan, and as positional MessagePack inside the
// message that opens a stream; read from either by the protocol's shared
// wire rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compiler/plan.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/value.h"
#include "protocol/io_records.h"

namespace vela::protocol {

// One user filter as shipped to a worker.
struct SerializedFilter {
  std::string node_id;
  // Opaque pickled bytes; base64 text on the wire.
  std::vector<uint8_t> pickled_filter;
  std::optional<core::Value> state;
  std::vector<std::string> requirements;
  bool trainable = false;

  // {"node_id":..,"pickled_filter":"<base64>","state":..,"requirements":[..],"trainable":..}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  // A five-element array in the same order.
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }

  static SerializedFilter read(const core::De& de, uint32_t i);
  static core::Result<SerializedFilter, std::string> from_json(std::string_view text);
  static core::Result<SerializedFilter, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const SerializedFilter&) const = default;
};

// What a worker does with a plan: fit it (labels and batch size optional)
// or run it forward. Keyed by the variant name: "Forward" or
// {"Fit":{"y":..,"batch_size":..}}.
class ExecutionMode {
 public:
  struct Fit {
    std::optional<core::Value> y;
    std::optional<uint64_t> batch_size;
    bool operator==(const Fit&) const = default;
  };
  struct Forward {
    bool operator==(const Forward&) const = default;
  };
  enum class Kind : uint8_t { Fit, Forward };
  static constexpr std::string_view kNames[] = {"Fit", "Forward"};

  ExecutionMode() : v_(Forward{}) {}
  ExecutionMode(Fit f) : v_(std::move(f)) {}      // NOLINT: implicit by design
  ExecutionMode(Forward f) : v_(f) {}             // NOLINT
  static ExecutionMode forward() { return Forward{}; }
  static ExecutionMode fit(std::optional<core::Value> y, std::optional<uint64_t> batch_size) {
    return Fit{std::move(y), batch_size};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Fit* as_fit() const { return std::get_if<Fit>(&v_); }

  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }
  // The rendering in log lines: Forward, or Fit { y: None, batch_size: Some(32) };
  // labels show as their shape or count, Fit { y: Some(Tensor(shape=[3, 1])), .. }.
  std::string log_text() const;

  static ExecutionMode read(const core::De& de, uint32_t i);
  static core::Result<ExecutionMode, std::string> from_json(std::string_view text);
  static core::Result<ExecutionMode, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const ExecutionMode&) const = default;

 private:
  std::variant<Fit, Forward> v_;
};

struct SerializedPlan {
  std::string plan_id;
  compiler::ExecutionPlan plan;
  std::optional<InputSource> input;
  std::vector<SerializedFilter> filters;
  ExecutionMode mode;
  // Free for the producer's use; may be null.
  core::Doc metadata = core::Doc::object();

  // All six members in this order, none left out.
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  // A six-element array in the same order.
  void write_msgpack(core::MpWriter& w) const;
  std::string to_msgpack() const { return core::to_msgpack_bytes(*this); }

  static SerializedPlan read(const core::De& de, uint32_t i);
  static core::Result<SerializedPlan, std::string> from_json(std::string_view text);
  static core::Result<SerializedPlan, std::string> from_msgpack(std::string_view bytes);

  bool operator==(const SerializedPlan&) const = default;
};

}  // namespace vela::protocol
