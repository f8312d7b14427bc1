// How the runtime reaches one remote worker. The interface only fixes the
// operations and their results; how a worker is reached belongs to the
// implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/plan.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/value.h"
#include "runtime/filter_library.h"

namespace vela::runtime {

// What a remote plan run gives back: its output and the fitted states the
// worker reports, by node id.
struct RemoteOutput {
  core::Value output;
  core::StateMap states;
};

// Held through std::shared_ptr and called from several branch threads of one
// run at once: every implementation must accept concurrent calls.
class Transport {
 public:
  virtual ~Transport() = default;

  // Runs `plan` on the worker: a fit with `y` when `train` is true, else a
  // forward pass.
  virtual core::Result<RemoteOutput> execute(const compiler::ExecutionPlan& plan, const FilterLibrary& library,
                                             const core::Value& input, const std::optional<core::Value>& y,
                                             bool train) const = 0;
  virtual core::Result<core::StateMap> get_state(const std::vector<std::string>& node_ids) const = 0;
  virtual core::Status set_state(const core::StateMap& states) const = 0;
  virtual core::Result<core::StateMap> get_gradients(const std::vector<std::string>& node_ids) const = 0;
  virtual core::Status apply_gradients(const core::StateMap& gradients) const = 0;

  // Runs one node remotely as a forward pass of a one-node plan that carries
  // no filters; the input is Empty when none is given. Only the output is
  // kept; errors pass through unchanged.
  virtual core::Result<core::Value> execute_node(std::string_view node_id,
                                                 const std::optional<core::Value>& input) const;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace vela::runtime
