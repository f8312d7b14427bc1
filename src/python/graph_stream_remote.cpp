#include "python/graph_stream_remote.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "core/util.h"
#include "protocol/stream.h"
#include "python/convert.h"
#include "python/graph_remote.h"
#include "runtime/local_runner.h"
#include "runtime/stream_executor.h"
#include "worker/stream_client.h"
#include "worker/ws_transport.h"

namespace vela::python {

using core::Result;
using core::Value;

Result<Value> dispatch_streamed(const PyGraph& g, const Value& x, uint64_t chunk_size) {
  VELA_ASSIGN_OR_RETURN(compiler::CompileResult compiled,
                        compiler::compile(g.graph, g.library, compiler::CompileMode::Inference, g.cache.get()));
  // The worker runs the nodes one after the other on each chunk, as the
  // in-process stream does, so the same graphs are refused.
  VELA_TRY(compiler::check_stream_chain(g.graph));
  VELA_ASSIGN_OR_RETURN(WorkerEntry chosen, choose_worker(g));
  VELA_ASSIGN_OR_RETURN(std::vector<protocol::SerializedFilter> filters, serialized_filters(g));
  VELA_ASSIGN_OR_RETURN(std::vector<Value> chunks, protocol::cut_into_chunks(x, chunk_size));

  // The node whose outputs the worker returns, named when they cannot be
  // joined.
  const std::vector<std::string_view> chain = runtime::chain_node_ids(compiled.plan);
  const std::string last_node = chain.empty() ? std::string() : std::string(chain.back());
  // A barrier holds every chunk until the end, so the worker answers none of
  // them and its completion carries the rows; otherwise each chunk is owed
  // one result.
  const bool held_back = std::any_of(chain.begin(), chain.end(), [&](std::string_view id) {
    const core::FilterPtr f = g.library.get(id);
    return f && f->meta().stream_mode.kind == core::StreamMode::Kind::Barrier;
  });

  const std::string stream_id = core::timestamp_id("stream");
  protocol::SerializedPlan plan;
  plan.plan_id = stream_id;
  plan.plan = std::move(compiled.plan);
  plan.filters = std::move(filters);
  plan.mode = protocol::ExecutionMode::forward();

  const worker::WsTransport target(chosen.address, chosen.token);
  VELA_ASSIGN_OR_RETURN(std::vector<Value> values,
                        worker::run_stream(target, stream_id, std::move(plan), std::move(chunks), held_back));
  // Each chunk's output as the process converts the last node's return, and
  // joined as the in-process stream joins them, so that both give the same
  // result.
  for (Value& v : values) {
    VELA_ASSIGN_OR_RETURN(v, worker_result(std::move(v), last_node));
  }
  return runtime::join_stream_outputs(std::move(values), last_node);
}

}  // namespace vela::python
