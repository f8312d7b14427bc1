#include "runtime/stream_executor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/doc.h"
#include "core/event.h"
#include "core/text.h"
#include "runtime/executor.h"

namespace vela::runtime {

using core::Value;
using core::VelaError;
using Clock = std::chrono::steady_clock;

namespace {

const Value& fitted_state(const FittedFilter& f) {
  static const Value kEmpty;
  return f.state ? *f.state : kEmpty;
}

core::Result<Value> forward(const FittedFilter& f, const Value& input, const Value& state) {
  return f.filter->forward(input, std::optional<Value>(state));
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  return core::text::debug_list(shape, [](uint64_t n) { return std::to_string(n); });
}

// The count of numbers a shape describes; nothing when it overflows.
std::optional<uint64_t> element_count(const std::vector<uint64_t>& shape, size_t from = 0) {
  uint64_t n = 1;
  for (size_t i = from; i < shape.size(); ++i) {
    if (shape[i] != 0 && n > UINT64_MAX / shape[i]) return std::nullopt;
    n *= shape[i];
  }
  return n;
}

// The dimensions of one row; a trailing single column counts as none, so
// [n] and [n, 1] chunks join as the same rows.
std::vector<uint64_t> row_dims(const std::vector<uint64_t>& shape) {
  std::vector<uint64_t> dims(shape.begin() + 1, shape.end());
  if (dims.size() == 1 && dims[0] == 1) dims.clear();
  return dims;
}

}  // namespace

// ---------------------------------------------------------------- executor

StreamExecutor::StreamExecutor(std::vector<FittedFilter> filters)
    : filters_(std::move(filters)), states_(filters_.size()) {}

core::Result<std::optional<Value>> StreamExecutor::process_chunk(Value chunk) {
  ++chunk_count_;
  Value current = std::move(chunk);
  for (size_t i = 0; i < filters_.size(); ++i) {
    const FittedFilter& f = filters_[i];
    FilterStreamState& st = states_[i];
    switch (f.filter->meta().stream_mode.kind) {
      case core::StreamMode::Kind::PerChunk: {
        VELA_ASSIGN_OR_RETURN(current, forward(f, current, fitted_state(f)));
        break;
      }
      case core::StreamMode::Kind::Evolving: {
        VELA_ASSIGN_OR_RETURN(Value out, forward(f, current, st.carried ? *st.carried : fitted_state(f)));
        st.carried = out;
        current = std::move(out);
        break;
      }
      case core::StreamMode::Kind::Barrier:
        st.buffer.push_back(std::move(current));
        return std::optional<Value>();
    }
  }
  return std::optional<Value>(std::move(current));
}

core::Result<std::optional<Value>> StreamExecutor::flush() {
  std::optional<Value> carry;
  for (size_t i = 0; i < filters_.size(); ++i) {
    const FittedFilter& f = filters_[i];
    FilterStreamState& st = states_[i];
    const bool barrier = f.filter->meta().stream_mode.kind == core::StreamMode::Kind::Barrier;
    if (barrier && !st.buffer.empty()) {
      // Joined as the stream's outputs are, so the barrier gets what the
      // whole forward hands its node. The held chunks share their payloads
      // with the copy, and stay held when the join fails.
      VELA_ASSIGN_OR_RETURN(Value joined, join_stream_outputs(st.buffer, f.node_id, JoinOf::BarrierChunks));
      st.buffer.clear();
      VELA_ASSIGN_OR_RETURN(Value out, forward(f, joined, fitted_state(f)));
      carry = std::move(out);
    } else if (carry) {
      VELA_ASSIGN_OR_RETURN(Value out, forward(f, *carry, fitted_state(f)));
      carry = std::move(out);
    }
  }
  return carry;
}

// ---------------------------------------------------------------- joining

core::Result<Value> materialize_buffer(std::span<const Value> values) {
  if (values.empty()) return Value();
  std::vector<double> numbers;
  uint64_t rows = 0;
  uint64_t width = 0;
  bool high_rank = false;
  std::optional<std::vector<uint64_t>> first_shape;  // of the first chunk, as joined
  const std::vector<uint64_t>* first_given = nullptr;
  for (const Value& v : values) {
    if (!v.is_tensor()) return VelaError::other("a chunk gave a value that is not a tensor");
    // A tensor without dimensions is a flat run of numbers: it joins as that
    // many one-number rows, so the joined shape always counts every number.
    const std::vector<uint64_t> shape =
        v.shape().empty() ? std::vector<uint64_t>{v.values().size()} : v.shape();
    // Shapes must describe the numbers held, or the joined shape would
    // claim numbers that do not exist.
    if (!v.fills_shape()) {
      return VelaError::other("a chunk gave a tensor of shape " + shape_text(shape) + " holding " +
                              std::to_string(v.values().size()) + " values");
    }
    if (first_shape && row_dims(*first_shape) != row_dims(shape)) {
      return VelaError::other("chunks differ in their trailing dimensions: " +
                              shape_text(*first_given) + " and " +
                              shape_text(v.shape()));
    }
    if (!first_shape) {
      first_shape = shape;
      first_given = &v.shape();
    }
    rows += shape[0];
    width = shape.size() >= 2 ? shape[1] : 1;
    high_rank = high_rank || shape.size() >= 3;
    numbers.insert(numbers.end(), v.values().begin(), v.values().end());
  }
  std::vector<uint64_t> shape{rows};
  if (high_rank) {
    shape.insert(shape.end(), first_shape->begin() + 1, first_shape->end());
  } else if (width >= 2 || (width == 0 && rows > 0)) {
    // Rows of no numbers keep their zero width rather than claiming one
    // number per row.
    shape.push_back(width);
  }
  return Value::tensor(std::move(numbers), std::move(shape));
}

// ---------------------------------------------------------------- the stream step

namespace {

// How an input is cut into chunks of rows.
struct Cutter {
  const Value& input;
  uint64_t chunk_size = 0;
  uint64_t rows = 0;
  uint64_t row_width = 0;
  uint64_t count = 1;  // chunks

  Value chunk(uint64_t k) const {
    if (count == 1) return input;  // the whole input, payload shared
    const uint64_t begin = k * chunk_size;
    const uint64_t end = std::min(begin + chunk_size, rows);
    const auto& all = input.values();
    std::vector<double> part(all.begin() + static_cast<ptrdiff_t>(begin * row_width),
                             all.begin() + static_cast<ptrdiff_t>(end * row_width));
    std::vector<uint64_t> shape = input.shape();
    shape[0] = end - begin;
    return Value::tensor(std::move(part), std::move(shape));
  }
};

core::Result<Cutter> cutter_for(const Value& input, uint64_t chunk_size) {
  Cutter c{input, chunk_size};
  // A tensor without dimensions has no rows to cut: it goes whole.
  if (!input.is_tensor() || chunk_size == 0 || input.values().empty() || input.shape().empty()) return c;
  if (!input.fills_shape()) {
    return VelaError::other("stream input tensor of shape " + shape_text(input.shape()) + " holds " +
                            std::to_string(input.values().size()) + " values");
  }
  c.rows = input.shape()[0];
  c.row_width = *element_count(input.shape(), 1);
  c.count = c.rows / chunk_size + (c.rows % chunk_size != 0 ? 1 : 0);
  return c;
}

// What a join gathers and where, named in its errors.
struct Joining {
  std::string_view node;
  JoinOf what;
};

VelaError no_join(const Joining& j, std::string_view why) {
  if (j.what == JoinOf::BarrierChunks) {
    return VelaError::other("the chunks held for the barrier at node `" + std::string(j.node) +
                            "` cannot be joined: " + std::string(why) + "; use a whole forward (stream=False)");
  }
  return VelaError::other("the stream's outputs at node `" + std::string(j.node) +
                          "` cannot be joined across chunks: " + std::string(why) +
                          "; use a whole forward (stream=False) or end the chain with a barrier filter");
}

// Chunks whose shapes disagree fail the join instead of giving a tensor
// whose shape does not match its numbers.
core::Result<Value> join_tensors(std::vector<Value> tensors, const Joining& j) {
  core::Result<Value> joined = materialize_buffer(tensors);
  if (!joined.ok()) return no_join(j, joined.error().display());
  // The rows keep the first output's own trailing dimensions, so a single
  // column stays a column.
  std::vector<uint64_t> shape = tensors.front().shape();
  if (shape.empty()) return joined;
  shape[0] = joined->shape()[0];
  return Value::tensor_shared(joined->shared_values(), std::move(shape));
}

bool is_json_array(const Value& v) { return v.kind() == Value::Kind::Json && v.doc().kind() == core::Doc::Kind::Array; }

// An output without rows: a chunk whose rows a filter all dropped.
bool has_no_rows(const Value& v) {
  if (v.is_tensor()) return v.values().empty() && (v.shape().empty() || v.shape()[0] == 0);
  return is_json_array(v) && v.doc().as_array().empty();
}

// What an output is, in the user's terms. A dict travels pickled in process
// and as JSON from a worker: both read the same, so both roads fail alike.
std::string_view described(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Json:
      return v.doc().kind() == core::Doc::Kind::Object ? "a dict or another object" : "a single value";
    case Value::Kind::Object: return "a dict or another object";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Empty: return "no value";
    case Value::Kind::Tensor: break;
  }
  return "a tensor";
}

// Appends a tensor's items as the Python module hands them out: its rows
// when it has two dimensions, else its numbers. A JSON number cannot be NaN
// or an infinity, so a tensor holding one is refused rather than changed.
core::Status append_items(const Value& t, core::Doc::Array& out, const Joining& j) {
  if (!t.all_finite()) return no_join(j, "a chunk gave numbers that are not finite among lists");
  const std::vector<double>& xs = t.values();
  if (t.shape().size() != 2) {
    for (double x : xs) out.push_back(core::Doc::f64(x));
    return {};
  }
  if (!t.fills_shape()) {
    return no_join(j, "a chunk gave a tensor of shape " + shape_text(t.shape()) + " holding " +
                          std::to_string(xs.size()) + " values");
  }
  const uint64_t cols = t.shape()[1];
  for (uint64_t r = 0; r < t.shape()[0]; ++r) {
    core::Doc::Array row;
    row.reserve(cols);
    for (uint64_t c = 0; c < cols; ++c) row.push_back(core::Doc::f64(xs[r * cols + c]));
    out.push_back(core::Doc::array(std::move(row)));
  }
  return {};
}

}  // namespace

core::Result<Value> join_stream_outputs(std::vector<Value> outputs, std::string_view node, JoinOf what) {
  if (outputs.empty()) return Value();
  const Joining j{node, what};
  // A chunk without rows adds none, as its rows are missing from the whole
  // forward too; its shape ([0, 0] for an empty list) says nothing about the
  // others'. When no chunk has rows, the first stands for them all.
  if (outputs.size() > 1 && std::any_of(outputs.begin(), outputs.end(), has_no_rows)) {
    if (std::all_of(outputs.begin(), outputs.end(), has_no_rows)) {
      outputs.resize(1);
    } else {
      std::erase_if(outputs, has_no_rows);
    }
  }
  if (std::all_of(outputs.begin(), outputs.end(), [](const Value& v) { return v.is_tensor(); }))
    return join_tensors(std::move(outputs), j);
  if (outputs.size() == 1) return std::move(outputs.front());
  for (const Value& v : outputs) {
    if (!v.is_tensor() && !is_json_array(v))
      return no_join(j, "a chunk gave " + std::string(described(v)) + ", which has no join");
  }
  // Lists that are not all numbers (text, None among numbers) come from a
  // chunk as JSON and from another as a tensor: joined in chunk order, they
  // are the list the whole forward gives.
  core::Doc::Array items;
  for (const Value& v : outputs) {
    if (v.is_tensor()) {
      VELA_TRY(append_items(v, items, j));
    } else {
      const core::Doc::Array& more = v.doc().as_array();
      items.insert(items.end(), more.begin(), more.end());
    }
  }
  return Value::json(core::Doc::array(std::move(items)));
}

core::Status execute_stream(const std::vector<std::string>& node_ids, uint64_t chunk_size, Context& ctx,
                            const FilterLibrary& library) {
  const Clock::time_point start = Clock::now();
  std::vector<FittedFilter> entries;
  entries.reserve(node_ids.size());
  {
    // The library is the caller's: a stream in an abandoned branch must not
    // reach it; what it needs of it is taken here, at the start.
    RunGate::Pass pass = ctx.enter_gate();
    if (!pass) return RunGate::abandoned();
    for (const std::string& id : node_ids) {
      core::FilterPtr filter = library.get(id);
      if (!filter) return VelaError::node_not_found(id);
      std::shared_ptr<const Value> state = library.get_state(id);
      if (!state) state = std::make_shared<const Value>();
      entries.push_back(FittedFilter{id, std::move(filter), std::move(state)});
    }
  }
  if (node_ids.empty()) return VelaError::other("stream plan has no nodes");

  const Value input = resolve_input(node_ids.front(), ctx);
  VELA_ASSIGN_OR_RETURN(Cutter cutter, cutter_for(input, chunk_size));

  StreamExecutor executor(std::move(entries));
  const std::string& last = node_ids.back();
  const std::shared_ptr<EventBus>& bus = ctx.event_bus();
  std::vector<Value> outputs;
  for (uint64_t k = 0; k < cutter.count; ++k) {
    if (bus) bus->emit(core::NodeStarted{ctx.run_id(), last + "#chunk_" + std::to_string(k), core::FilterKind::Stateless});
    VELA_ASSIGN_OR_RETURN(std::optional<Value> out, executor.process_chunk(cutter.chunk(k)));
    if (out) outputs.push_back(std::move(*out));
  }
  VELA_ASSIGN_OR_RETURN(std::optional<Value> tail, executor.flush());
  if (tail) outputs.push_back(std::move(*tail));

  VELA_ASSIGN_OR_RETURN(Value result, join_stream_outputs(std::move(outputs), last));
  const core::Duration elapsed = core::Duration::from(Clock::now() - start);
  ctx.set(last, std::move(result));
  if (bus) {
    bus->emit(core::NodeCompleted{ctx.run_id(), last, elapsed,
                                  "stream: " + std::to_string(executor.chunk_count()) + " chunks through " +
                                      std::to_string(node_ids.size()) + " filters"});
  }
  return {};
}

}  // namespace vela::runtime
