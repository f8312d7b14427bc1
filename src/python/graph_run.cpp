// Graph.compile, Graph.forward and Graph.run in process: the graph is
// compiled afresh on every call and run by the runtime's plan interpreter on
// the calling thread.
#include "python/graph.h"

#include "compiler/compiler.h"
#include "core/util.h"
#include "python/convert.h"
#include "python/graph_remote.h"
#include "python/graph_stream_remote.h"
#include "runtime/context.h"
#include "runtime/executor.h"

namespace vela::python {

using core::Value;

namespace {

// A run with workers added carries a transport for the first of them, for
// remote plan steps.
runtime::Context new_context(const PyGraph& g, std::string_view run_prefix, bool with_transport = true) {
  runtime::Context ctx = runtime::Context(g.event_bus, core::timestamp_id(run_prefix))
                             .with_graph_info(runtime::GraphInfo::from_graph(g.graph));
  if (runtime::TransportPtr t = with_transport ? make_transport(g) : nullptr) {
    return std::move(ctx).with_transport(std::move(t));
  }
  return ctx;
}

// unwrap ends the Python call on a failed run, so callers read the context only after the whole
// plan has executed without error.
void execute(const PyGraph& g, const compiler::ExecutionPlan& plan, runtime::Context& ctx) {
  unwrap(runtime::execute(plan, ctx, g.library, *g.cache));
}

// An unknown name or a slot the plan never materialized yields an empty Value rather than an
// error, so a leaf that was not computed comes back as an empty result.
Value materialized_or_empty(const runtime::Context& ctx, std::string_view name) {
  const core::VirtualValue* slot = ctx.slot(name);
  if (slot == nullptr || !slot->is_materialized()) return Value();
  return slot->value();
}

// Runs a compiled plan on `x` and returns the graph's result: the first
// leaf's output, or for a graph without nodes the entry stored last.
Value run_on_input(const PyGraph& g, const compiler::ExecutionPlan& plan, std::string_view run_prefix,
                   const Value& x, bool with_transport) {
  runtime::Context ctx = new_context(g, run_prefix, with_transport);
  const std::vector<std::string_view> roots = g.graph.roots();
  // Only a graph with exactly one root gets the extra root-named entry, e.g. root "scale" is also
  // given the input as "__input_scale"; "__input__" is set for every graph, whatever its number of
  // roots.
  if (roots.size() == 1) ctx.set("__input_" + std::string(roots.front()), x);
  ctx.set(std::string_view("__input__"), x);
  execute(g, plan, ctx);
  const std::vector<std::string_view> leaves = g.graph.leaves();
  if (!leaves.empty()) return materialized_or_empty(ctx, leaves.front());
  // With no leaves, the result is whichever entry the context completed last.
  return materialized_or_empty(ctx, ctx.completion_order().back());
}

// Matching is exact and case-sensitive: "Inference" gives nullopt, and graph_compile then raises
// with the list of accepted names.
std::optional<compiler::CompileMode> mode_of(std::string_view text) {
  if (text == "inference") return compiler::CompileMode::Inference;
  if (text == "differentiable") return compiler::CompileMode::Differentiable;
  if (text == "no_cache") return compiler::CompileMode::NoCache;
  return std::nullopt;
}

// PyDict_SetItemString takes its own reference, so the Ref still releases the one it holds; a
// negative return means a Python error is already set, which throw_py propagates.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_py();
}

// PyLong_FromUnsignedLongLong returns a new reference, which steal adopts without adding another.
Ref count(uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

}  // namespace

Ref graph_compile(PyGraph& g, const Signature& sig, const Args& a) {
  // An argument not passed arrives as null, so the mode defaults to "inference".
  const std::string text = a[0] != nullptr ? text_arg(sig, a, 0) : "inference";
  const auto mode = mode_of(text);
  if (!mode) {
    raise(PyExc_RuntimeError, "Unknown mode: " + text + ". Use 'inference', 'differentiable', or 'no_cache'.");
  }
  // Reading the filters' settings runs their code: Ctrl-C then is kept by
  // the scope and ends the call.
  CallScope scope;
  return scope.run([&] {
    const compiler::CompileResult result = unwrap(compiler::compile(g.graph, g.library, *mode, g.cache.get()));
    const core::PlanSummary summary = result.plan.summary();

    // Each diagnostic is shown by its debug text, in the compiler's order.
    Ref diagnostics = Ref::steal(PyList_New(0));
    for (const compiler::Diagnostic& d : result.diagnostics) {
      Ref item = to_str(d.debug());
      if (PyList_Append(diagnostics.get(), item.get()) < 0) throw_py();
    }
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "total_nodes", count(summary.total_nodes));
    set_item(dict.get(), "cached_nodes", count(summary.cached_nodes));
    set_item(dict.get(), "parallel_branches", count(summary.parallel_branches));
    set_item(dict.get(), "diagnostics", std::move(diagnostics));
    set_item(dict.get(), "plan_text", to_str(result.plan.to_string()));
    set_item(dict.get(), "plan_mermaid", to_str(result.plan.to_mermaid()));
    return dict;
  });
}

Ref graph_forward(PyGraph& g, const Signature& sig, const Args& a) {
  // When not passed, stream is false and chunk_size is 1024 rows.
  const bool stream = a[1] != nullptr ? convert_arg(sig.params[1].name, a[1], to_bool) : false;
  const uint64_t chunk_size = a[2] != nullptr ? convert_arg(sig.params[2].name, a[2], to_u64) : 1024;
  // The fitted check comes before the input is converted, so an unfitted graph raises without
  // reading x.
  if (!g.fitted) raise(PyExc_RuntimeError, "graph must be fitted before forward");
  const Value x = py_to_value(a[0]);

  CallScope scope;
  return scope.run([&] {
    Value result;
    // With workers added, a stream always goes to a worker; a plain forward goes to one only when
    // no node is targeted "local", and otherwise runs in process with a transport, so remote plan
    // steps can still reach the first worker.
    if (!g.workers.empty() && stream) {
      // Streams go to a worker whatever the nodes' targets.
      const Value sent = value_for_worker(x);
      // The inner block ends the Unlocked scope first, so the interpreter lock is held again
      // before unwrap and value_to_py touch Python.
      core::Result<Value> done = core::VelaError::other("remote stream did not run");
      {
        Unlocked unlocked;
        done = dispatch_streamed(g, sent, chunk_size);
      }
      result = unwrap(std::move(done));
    } else if (!g.workers.empty() && !stream && !has_local_node(g)) {
      const Value sent = value_for_worker(x);
      core::Result<std::pair<Value, core::StateMap>> done = core::VelaError::other("remote forward did not run");
      {
        Unlocked unlocked;
        done = dispatch_to_worker(g, sent, protocol::ExecutionMode::forward());
      }
      // Only the output is kept: the fitted states the worker returns are dropped by forward.
      result = unwrap(worker_output(g, unwrap(std::move(done)).first));
    } else if (stream) {
      // The in-process stream carries no transport.
      const compiler::CompileResult compiled = unwrap(compiler::compile_stream(g.graph, g.library, chunk_size));
      // The chain check runs after compiling, so a graph that compiles as a stream but is not one
      // chain of nodes still raises before any chunk runs.
      unwrap(compiler::check_stream_chain(g.graph));
      result = run_on_input(g, compiled.plan, "stream_forward", x, false);
    } else {
      const compiler::CompileResult compiled =
          unwrap(compiler::compile(g.graph, g.library, compiler::CompileMode::Inference, g.cache.get()));
      result = run_on_input(g, compiled.plan, "graph_forward", x, true);
    }
    return value_to_py(result);
  });
}

Ref graph_run(PyGraph& g) {
  CallScope scope;
  return scope.run([&] {
    const compiler::CompileResult compiled =
        unwrap(compiler::compile(g.graph, g.library, compiler::CompileMode::NoCache, g.cache.get()));
    // No input is set here: run executes the plan uncached and returns every materialized slot
    // keyed by its name.
    runtime::Context ctx = new_context(g, "graph_run");
    execute(g, compiled.plan, ctx);

    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [name, slot] : ctx.values()) {
      // Slots the plan declared but never filled are left out of the returned dict rather than
      // mapped to None.
      if (!slot.is_materialized()) continue;
      Ref key = to_str(name);
      Ref value = value_to_py(slot.value());
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
    }
    return dict;
  });
}

}  // namespace vela::python
