// Chunked streaming inference: a chain of fitted filters takes a stream one
// chunk at a time, each filter by its own stream mode (each chunk on its own,
// evolving state, or a barrier that holds every chunk until the end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/filter.h"
#include "core/value.h"
#include "runtime/context.h"
#include "runtime/filter_library.h"

namespace vela::runtime {

// One entry of the chain.
struct FittedFilter {
  std::string node_id;
  core::FilterPtr filter;
  std::shared_ptr<const core::Value> state;  // an Empty value when the node has none
};

// What one filter remembers across the chunks of a stream.
struct FilterStreamState {
  std::vector<core::Value> buffer;      // chunks held back by a barrier, in arrival order
  std::optional<core::Value> carried;   // an evolving filter's state from the previous chunk
};

// Single owner, one thread at a time. Filters are called without catching
// their exceptions: a throwing filter unwinds to the caller.
class StreamExecutor {
 public:
  explicit StreamExecutor(std::vector<FittedFilter> filters);

  // The chunk's output after the whole chain, or nothing when a barrier held
  // it back. The chunk counts even when it fails.
  core::Result<std::optional<core::Value>> process_chunk(core::Value chunk);
  // Joins what a barrier held by `join_stream_outputs` and runs it through
  // the rest of the chain; nothing when no chunk was held. A join that fails
  // names the barrier's node and leaves its chunks held.
  core::Result<std::optional<core::Value>> flush();

  const std::vector<FittedFilter>& filters() const { return filters_; }
  const std::vector<FilterStreamState>& states() const { return states_; }
  uint64_t chunk_count() const { return chunk_count_; }

 private:
  std::vector<FittedFilter> filters_;
  std::vector<FilterStreamState> states_;
  uint64_t chunk_count_ = 0;
};

// Joins tensor chunks along their first dimension, the tensor part of
// `join_stream_outputs`: Empty for no chunks; one- and two-dimensional
// chunks give [rows] or [rows, width] ([rows] when the width is below 2);
// chunks of three or more dimensions keep their trailing dimensions. A chunk
// without dimensions joins as one-number rows. Chunks whose rows differ in
// shape, chunks whose shape does not match their numbers, and non-tensors
// are refused.
core::Result<core::Value> materialize_buffer(std::span<const core::Value> values);

// What `join_stream_outputs` joins, for its errors: the outputs of a stream
// at its last node, or the chunks a barrier held.
enum class JoinOf : uint8_t { StreamOutputs, BarrierChunks };

// The one rule by which a stream joins its chunks, in process and on a
// worker, for its result (the chunks' outputs and the final flush's, in
// order) and for a barrier's input (the chunks it held), so that each gets
// what the whole forward gives that node, or fails:
//   - no output gives Empty, and a single non-tensor output (one chunk, or a
//     barrier's result at the end) comes back as it is;
//   - an output without rows (an empty list, a tensor of no rows) adds none;
//   - tensors are joined by `materialize_buffer`, keeping the first one's
//     own trailing dimensions, so rows of one column stay rows;
//   - JSON arrays, with or without tensors among them, are joined in order
//     into one JSON array; a tensor adds its items as the Python module
//     hands them out (its rows when it has two dimensions, else its numbers);
//   - anything else has no join (a dict, an object, bytes, a scalar per
//     chunk) and fails with an error naming `node`.
core::Result<core::Value> join_stream_outputs(std::vector<core::Value> outputs, std::string_view node,
                                              JoinOf what = JoinOf::StreamOutputs);

// The Stream plan step: cuts the first node's input into chunks of
// `chunk_size` rows, runs them through the chain, joins the outputs by
// `join_stream_outputs` and stores the result under the last node id. One NodeStarted per chunk
// ("{last}#chunk_{k}") and one NodeCompleted for the whole stream.
core::Status execute_stream(const std::vector<std::string>& node_ids, uint64_t chunk_size, Context& ctx,
                            const FilterLibrary& library);

}  // namespace vela::runtime
