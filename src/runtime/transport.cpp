#include "runtime/transport.h"

namespace vela::runtime {

core::Result<core::Value> Transport::execute_node(std::string_view node_id,
                                                  const std::optional<core::Value>& input) const {
  const compiler::ExecutionPlan plan = compiler::ExecutionPlan::execute(std::string(node_id));
  const core::Value in = input ? *input : core::Value();
  // The worker gets the plan alone, whatever the caller's library holds.
  const FilterLibrary empty;
  VELA_ASSIGN_OR_RETURN(RemoteOutput out, execute(plan, empty, in, std::nullopt, false));
  return std::move(out.output);
}

}  // namespace vela::runtime
