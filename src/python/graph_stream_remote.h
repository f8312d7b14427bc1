// Graph.forward(stream=True) on a worker: the input travels to one worker in
// chunks over a stream session and the worker's chunk results are joined
// into one value, as the in-process stream joins its chunks.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/value.h"
#include "python/graph.h"

namespace vela::python {

// Streams `x` through the fitted graph on the worker its nodes' targets
// choose, in chunks of `chunk_size` rows (0: the whole input as one chunk).
// The worker's chunk results and final value are joined by the stream's one
// rule (runtime::join_stream_outputs), as the in-process stream joins them.
//
// Needs no interpreter lock and gives it up while it waits on the network
// when the calling thread holds it; the only Python it reaches is the
// filters' metadata, through the filter bridge, which takes the lock itself.
// Every failure is an error whose display text is the RuntimeError's message:
// a graph that is not one chain of nodes, no worker, the connection, a chunk
// the worker failed ("stream error: {}"), a worker that ends the stream
// without completing it, outputs that have no join.
core::Result<core::Value> dispatch_streamed(const PyGraph& g, const core::Value& x, uint64_t chunk_size);

}  // namespace vela::python
