/*
 * Defines the Python Graph type over an engine graph. The constructor picks the cache store.
 * node() wraps a Python object in a PyFilterBridge, registers it under an id made unique in the
 * graph, and records the object's captured source, requirements and statefulness in per-id maps.
 * Each method is a vectorcall entry point that borrows the graph either Exclusive (node, edge,
 * connect, fit, set_data_store, add_worker, set_coordinator) or Shared (the rest) through
 * call_method. fit, forward, run and compile go through using_cache, so the warnings a local cache
 * gathered reach Python as RuntimeWarnings once the call returns or fails. The collector slots
 * show the listeners' callbacks and, when the graph is not borrowed, the filters only it holds.
 */
#include "python/graph.h"

#include "core/text.h"
#include "python/capture.h"
#include "python/convert.h"
#include "python/filter_bridge.h"
#include "runtime/cache_local.h"
#include "runtime/cache_memory.h"
#include "runtime/cache_tiered.h"

namespace vela::python {

namespace {

using G = PyGraph;

// ---------------------------------------------------------------- constructor

constexpr Param kNewParams[] = {{"cache", false, true}, {"cache_path", false, true}, {"cache_max_bytes", false, true}};
constexpr Signature kNewSig{"Graph.__new__()", kNewParams};

// LocalCache::create's failure becomes a RuntimeError whose text starts "cache init: ". The
// warnings object is shared with the graph so that show_cache_warnings can drain what the cache
// reports later.
std::unique_ptr<core::CacheStore> make_local_cache(const std::string& path,
                                                   std::shared_ptr<runtime::CacheWarnings> warnings) {
  auto local = runtime::LocalCache::create(path, std::move(warnings));
  if (!local.ok()) raise(PyExc_RuntimeError, "cache init: " + local.error().display());
  return std::make_unique<runtime::LocalCache>(std::move(local).value());
}

// Arguments are read by position in kNewSig: cache, cache_path, cache_max_bytes. An absent
// cache_max_bytes takes MemoryCache::kDefaultMaxBytes. It sizes the memory cache and the memory
// tier of a tiered cache, and a "local" cache ignores it.
std::unique_ptr<PyGraph> make_graph(const Args& a) {
  const auto kind = opt_text_arg(kNewSig, a, 0);
  const auto path = opt_path_arg(kNewSig, a, 1);
  const uint64_t max_bytes = opt_u64_arg(kNewSig, a, 2).value_or(runtime::MemoryCache::kDefaultMaxBytes);

  auto g = std::make_unique<PyGraph>();
  // An absent cache argument means "memory", which ignores cache_path. Only "local" and "tiered"
  // create cache_warnings, so a memory graph never shows cache warnings.
  const std::string k = kind.value_or("memory");
  if (k == "memory") {
    g->cache = std::make_shared<runtime::MemoryCache>(max_bytes);
  } else if (k == "local" || k == "tiered") {
    // Checked before anything is created: cache="tiered" with no cache_path raises ValueError and
    // leaves no half-built graph.
    if (!path) raise(PyExc_ValueError, "cache_path is required for cache=\"" + k + "\"");
    g->cache_warnings = std::make_shared<runtime::CacheWarnings>();
    auto local = make_local_cache(*path, g->cache_warnings);
    if (k == "local") {
      g->cache = std::move(local);
    } else {
      // A bounded memory tier placed in front of the local store made above, which is moved into
      // it.
      g->cache = std::make_shared<runtime::TieredCache>(runtime::TieredCache::memory_and_local(
          std::make_unique<runtime::MemoryCache>(max_bytes), std::move(local)));
    }
  } else {
    // Any other kind is refused. For example, cache="disk" raises ValueError naming it in debug
    // form beside the three accepted kinds.
    raise(PyExc_ValueError,
          "unknown cache type: " + core::text::debug_str(k) + " (expected \"memory\", \"local\", or \"tiered\")");
  }
  g->event_bus = std::make_shared<runtime::EventBus>(256);
  return g;
}

// The Py_tp_new slot: construct binds the arguments against kNewSig and builds the state with
// make_graph.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return construct<G>(type, args, kwargs, kNewSig, make_graph);
}

// ---------------------------------------------------------------- node

constexpr Param kNodeParams[] = {{"target", false, true}};
constexpr Signature kNodeSig{"Graph.node()", kNodeParams, true};

// One positional argument is the filter object, and its id is derived from its class name. Two
// positional arguments are an explicit id, then the object. target is the only named argument.
Ref node(G& g, const Args& a) {
  const auto target = opt_text_arg(kNodeSig, a, 0);
  PyObject* args = a.varargs.get();
  const Py_ssize_t n = PyTuple_Size(args);
  PyObject* obj = nullptr;
  std::string id;
  if (n == 1) {
    obj = PyTuple_GetItem(args, 0);
    Ref cls = Ref::steal(PyObject_GetAttrString(obj, "__class__"));
    Ref name = Ref::steal(PyObject_GetAttrString(cls.get(), "__name__"));
    // A __name__ that is no str is passed to to_text only for the conversion's error; its result
    // is not used.
    if (!PyUnicode_Check(name.get())) to_text(name.get());
    id = snake_case(name.get());
  } else if (n == 2) {
    id = to_text(PyTuple_GetItem(args, 0));
    obj = PyTuple_GetItem(args, 1);
  } else {
    // Zero, three or more positional arguments are refused before anything is captured or added.
    raise(PyExc_ValueError, "node() takes 1 or 2 positional arguments, got " + std::to_string(n));
  }

  // The capture runs before anything is added, so if it raises, the graph is left as it was.
  FilterCapture cap = capture_filter(obj);

  std::string unique = id;
  // Suffixes start at 2. If "my_filter" is taken, the node gets "my_filter_2"; if that is taken
  // too, "my_filter_3", and so on.
  for (uint64_t k = 2; g.graph.node(unique) != nullptr; ++k) unique = id + "_" + std::to_string(k);

  core::Node node = core::Node::filter_with_id(unique, cap.name);
  node.target = target;
  g.graph.add_node(std::move(node));
  // The per-id maps are filled from cap before cap is moved into the bridge on the last step.
  // Reading them after the move would see moved-from fields.
  g.payloads[unique] = NodePayload{cap.requirements};
  g.sources[unique] = cap.source;
  g.stateful[unique] = cap.stateful;
  g.library.register_filter(unique, std::make_shared<PyFilterBridge>(std::move(cap), Ref::borrow(obj)));
  // The id actually used is returned, which can differ from the one asked for when a suffix was
  // added.
  return to_str(unique);
}

// ---------------------------------------------------------------- edges

constexpr Param kEdgeParams[] = {{"source", true}, {"target", true}};
constexpr Signature kEdgeSig{"Graph.edge()", kEdgeParams};
constexpr Signature kConnectSig{"Graph.connect()", kEdgeParams};

// Edge ids come from the current edge count: the first edge gets "e_0", the next "e_1". The
// endpoint ids are passed on as given to graph.add_edge.
Ref add_edge(G& g, const Signature& sig, const Args& a) {
  std::string source = text_arg(sig, a, 0);
  std::string target = text_arg(sig, a, 1);
  std::string id = "e_" + std::to_string(g.graph.edges().size());
  g.graph.add_edge(core::Edge{std::move(id), std::move(source), std::move(target), std::nullopt, false});
  return {};
}

// ---------------------------------------------------------------- sources

constexpr Param kSourceParams[] = {{"node_id", true}};
constexpr Signature kSourceSig{"Graph.filter_source()", kSourceParams};

Ref filter_source(G& g, const Args& a) {
  const std::string id = text_arg(kSourceSig, a, 0);
  auto it = g.sources.find(id);
  // An id with no recorded source, including an unknown id, gives None rather than an error.
  if (it == g.sources.end()) return Ref::borrow(Py_None);
  return to_str(it->second);
}

// Keys and values are both converted with to_str. A failed insert raises the pending Python
// exception through throw_py.
Ref filter_sources_dict(G& g) {
  Ref dict = Ref::steal(PyDict_New());
  for (const auto& [id, source] : g.sources) {
    Ref key = to_str(id);
    Ref value = to_str(source);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
  }
  return dict;
}

// ---------------------------------------------------------------- cache warnings

// What the graph's cache could not do, as RuntimeWarnings from the calling
// thread, which holds the interpreter lock. The call has done its work by
// then: a warning that a filter turns into an exception does not undo it
// but goes to sys.unraisablehook, and a failure of the call is kept. The
// hook is given the call's name (`call`, "Graph.fit()") as its object, so
// that Python prints "Exception ignored in: 'Graph.fit()'" above the
// warning rather than a bare traceback that reads as a crash; the stable
// ABI offers no way to give it a message of its own. An exception that ends
// the call (Ctrl-C while a warning is shown) goes on in place of the call's
// outcome, the warnings left unshown.
void show_cache_warnings(const G& g, std::string_view call) {
  // Graphs with a memory cache have no warnings object, so nothing is taken or shown.
  if (!g.cache_warnings) return;
  const std::vector<std::string> messages = g.cache_warnings->take();
  if (messages.empty()) return;
  // The call's own exception, if any, is set aside so that warning calls run with no exception
  // set. It is put back on the last line.
  Ref failure = Ref::steal_or_null(PyErr_GetRaisedException());
  for (const std::string& message : messages) {
    try {
      // A path need not be UTF-8: bytes that are not show replaced.
      Ref text = to_str(message);
      const char* shown = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
      // PyErr_WarnEx fails when a warnings filter turns the RuntimeWarning into an exception. That
      // exception then goes to the hook instead of replacing the call's result.
      if (shown == nullptr || PyErr_WarnEx(PyExc_RuntimeWarning, shown, 1) < 0) throw_py();
    } catch (const PyErrorSet&) {
      // An exception that ends the call propagates at once. The set-aside failure is dropped with
      // its Ref, and the rest of the taken messages are never shown.
      if (fatal_error_set()) throw;
      Ref warning = Ref::steal(PyErr_GetRaisedException());
      // The hook's object is the call's name as a str, such as "Graph.fit()".
      Ref name = Ref::steal_or_null(PyUnicode_FromStringAndSize(call.data(), static_cast<Py_ssize_t>(call.size())));
      // Without its name the warning still goes to the hook, as before.
      if (!name) clear_unless_fatal();
      PyErr_SetRaisedException(warning.release());
      // With a null name, the hook gets the warning's exception and no object.
      PyErr_WriteUnraisable(name.get());
    }
  }
  // Restores the call's failure. When there was none, this leaves no exception set.
  PyErr_SetRaisedException(failure.release());
}

// A call that may use the cache, then the warnings it left.
template <class Fn>
Ref using_cache(const G& g, const Signature& sig, Fn&& call) {
  Ref result;
  try {
    // The warnings are shown on both paths, so that a failing fit still reports what its cache
    // could not do.
    result = call();
  } catch (const PyErrorSet&) {
    // show_cache_warnings saves and restores the exception being propagated, so the rethrow still
    // carries it, unless a fatal one replaced it.
    show_cache_warnings(g, sig.qualname);
    throw;
  }
  show_cache_warnings(g, sig.qualname);
  return result;
}

// ---------------------------------------------------------------- method table

constexpr Param kFitParams[] = {{"x", true}, {"y"}, {"batch_size"}};
constexpr Signature kFitSig{"Graph.fit()", kFitParams};
constexpr Param kForwardParams[] = {{"x", true}, {"stream"}, {"chunk_size"}};
constexpr Signature kForwardSig{"Graph.forward()", kForwardParams};
constexpr Param kCompileParams[] = {{"mode"}};
constexpr Signature kCompileSig{"Graph.compile()", kCompileParams};
constexpr Param kOnEventParams[] = {{"callback", true}};
constexpr Signature kOnEventSig{"Graph.on_event()", kOnEventParams};
constexpr Param kDataStoreParams[] = {{"store_type", true}, {"path"},       {"bucket"},     {"prefix"},
                                      {"endpoint"},         {"access_key"}, {"secret_key"}, {"cache_dir"}};
constexpr Signature kDataStoreSig{"Graph.set_data_store()", kDataStoreParams};
constexpr Param kAddWorkerParams[] = {{"address", true}, {"token"}, {"tags"}};
constexpr Signature kAddWorkerSig{"Graph.add_worker()", kAddWorkerParams};
constexpr Param kCoordinatorParams[] = {{"url", true}, {"token"}};
constexpr Signature kCoordinatorSig{"Graph.set_coordinator()", kCoordinatorParams};
constexpr Param kShutdownWorkerParams[] = {{"address", true}, {"reason"}};
constexpr Signature kShutdownWorkerSig{"Graph.shutdown_worker()", kShutdownWorkerParams};
constexpr Param kShutdownWorkersParams[] = {{"reason"}};
constexpr Signature kShutdownWorkersSig{"Graph.shutdown_workers()", kShutdownWorkersParams};
constexpr Signature kWorkersSig{"Graph.workers()", {}};
constexpr Signature kRunSig{"Graph.run()", {}};
constexpr Signature kToMermaidSig{"Graph.to_mermaid()", {}};
constexpr Signature kToGraphvizSig{"Graph.to_graphviz()", {}};
constexpr Signature kToTextSig{"Graph.to_text()", {}};
constexpr Signature kSourcesDictSig{"Graph.filter_sources_dict()", {}};

// One vectorcall entry point per member: bind, borrow, run.
#define VELA_GRAPH_METHOD(fn_name, sig, mode, body)                                                 \
  PyObject* fn_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return call_method<G>(self, args, nargs, kwnames, sig, Borrow::mode,                          \
                          [](G & g, [[maybe_unused]] const Args& a) -> Ref { body });            \
  }

// The Exclusive entries change the graph's structure, state or connections; the Shared ones leave
// the graph's structure unchanged. A Shared call does not stop graph_traverse's idle check from
// failing, since it still borrows the graph.
VELA_GRAPH_METHOD(m_node, kNodeSig, Exclusive, return node(g, a);)
VELA_GRAPH_METHOD(m_edge, kEdgeSig, Exclusive, return add_edge(g, kEdgeSig, a);)
VELA_GRAPH_METHOD(m_connect, kConnectSig, Exclusive, return add_edge(g, kConnectSig, a);)
VELA_GRAPH_METHOD(m_fit, kFitSig, Exclusive, return using_cache(g, kFitSig, [&] { return graph_fit(g, kFitSig, a); });)
VELA_GRAPH_METHOD(m_forward, kForwardSig, Shared,
                  return using_cache(g, kForwardSig, [&] { return graph_forward(g, kForwardSig, a); });)
VELA_GRAPH_METHOD(m_run, kRunSig, Shared, return using_cache(g, kRunSig, [&] { return graph_run(g); });)
VELA_GRAPH_METHOD(m_compile, kCompileSig, Shared,
                  return using_cache(g, kCompileSig, [&] { return graph_compile(g, kCompileSig, a); });)
VELA_GRAPH_METHOD(m_to_mermaid, kToMermaidSig, Shared, return to_str(g.graph.to_mermaid());)
VELA_GRAPH_METHOD(m_to_graphviz, kToGraphvizSig, Shared, return to_str(g.graph.to_graphviz());)
VELA_GRAPH_METHOD(m_to_text, kToTextSig, Shared, return to_str(g.graph.to_text());)
VELA_GRAPH_METHOD(m_on_event, kOnEventSig, Shared, return graph_on_event(g, a);)
VELA_GRAPH_METHOD(m_set_data_store, kDataStoreSig, Exclusive, return graph_set_data_store(g, kDataStoreSig, a);)
VELA_GRAPH_METHOD(m_add_worker, kAddWorkerSig, Exclusive, return graph_add_worker(g, kAddWorkerSig, a);)
VELA_GRAPH_METHOD(m_set_coordinator, kCoordinatorSig, Exclusive, return graph_set_coordinator(g, kCoordinatorSig, a);)
VELA_GRAPH_METHOD(m_workers, kWorkersSig, Shared, return graph_workers(g);)
VELA_GRAPH_METHOD(m_shutdown_worker, kShutdownWorkerSig, Shared, return graph_shutdown_worker(g, kShutdownWorkerSig, a);)
VELA_GRAPH_METHOD(m_shutdown_workers, kShutdownWorkersSig, Shared,
                  return graph_shutdown_workers(g, kShutdownWorkersSig, a);)
VELA_GRAPH_METHOD(m_filter_source, kSourceSig, Shared, return filter_source(g, a);)
VELA_GRAPH_METHOD(m_filter_sources_dict, kSourcesDictSig, Shared, return filter_sources_dict(g);)

#undef VELA_GRAPH_METHOD

#define VELA_METHOD(name, fn, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc }

PyMethodDef kMethods[] = {
    VELA_METHOD("node", m_node,
                "node($self, *args, target=None)\n--\n\n"
                "Add a filter node and return the node id.\n\n"
                "Usage:\n"
                "    g.node(MyFilter())                  # id derived from the class: \"my_filter\"\n"
                "    g.node(\"scaler\", StandardScaler())  # explicit id\n"
                "    g.node(Model(), target=\"gpu\")       # run on a worker tagged \"gpu\"\n"
                "    g.node(Cleaner(), target=\"local\")   # always run in this process"),
    VELA_METHOD("edge", m_edge, "edge($self, source, target)\n--\n\nConnect two nodes with a data edge."),
    VELA_METHOD("connect", m_connect, "connect($self, source, target)\n--\n\nAlias for edge()."),
    VELA_METHOD("fit", m_fit,
                "fit($self, x, y=None, batch_size=None)\n--\n\n"
                "Fit the trainable filters in topological order.\n\n"
                "`batch_size` asks a remote worker to fit in batches of that many rows, keeping the state\n"
                "of the last batch; a fit in this process ignores it and fits on the whole input. When workers are\n"
                "registered and no node is forced local (target=\"local\"), training is dispatched to a\n"
                "remote worker; otherwise it runs in this process."),
    VELA_METHOD("forward", m_forward,
                "forward($self, x, stream=False, chunk_size=1024)\n--\n\n"
                "Forward data through the compiled graph in inference mode.\n\n"
                "Without workers the plan runs in this process. With workers registered and no node\n"
                "forced local, the whole plan is dispatched to a worker; with stream=True the input is\n"
                "instead streamed to the worker in chunks of chunk_size rows and the results joined.\n"
                "A streamed forward runs the nodes as one chain: a graph where a node has several\n"
                "predecessors, or that has several leaves, is refused."),
    VELA_METHOD("run", m_run, "run($self)\n--\n\nCompile and execute, returning all node outputs as a dict."),
    VELA_METHOD("compile", m_compile,
                "compile($self, mode=\"inference\")\n--\n\nCompile the graph and return diagnostic information."),
    VELA_METHOD("to_mermaid", m_to_mermaid, "to_mermaid($self)\n--\n\nRender the graph as a Mermaid diagram string."),
    VELA_METHOD("to_graphviz", m_to_graphviz, "to_graphviz($self)\n--\n\nRender the graph as a Graphviz DOT string."),
    VELA_METHOD("to_text", m_to_text, "to_text($self)\n--\n\nRender the graph as an ASCII text tree."),
    VELA_METHOD("on_event", m_on_event,
                "on_event($self, callback)\n--\n\n"
                "Register a Python callback that receives one dict per event during execution.\n\n"
                "Events are delivered on a background thread, so the callback must be thread-safe. They\n"
                "arrive whenever the interpreter lock is free, often after the call that produced them has\n"
                "returned; a script that ends at once may exit before they are delivered.\n\n"
                "Example:\n"
                "    g.on_event(lambda e: print(e[\"event_type\"], e.get(\"node_id\", \"\")))\n"
                "    g.fit(x)"),
    VELA_METHOD("set_data_store", m_set_data_store,
                "set_data_store($self, store_type, path=None, bucket=None, prefix=None, endpoint=None, "
                "access_key=None, secret_key=None, cache_dir=None)\n--\n\n"
                "Configure a data store for persistent data transport (opt-in).\n\n"
                "When set, large payloads are uploaded to the store and workers read them through a data\n"
                "reference instead of receiving them inline or by HTTP upload.\n\n"
                "Examples:\n"
                "    g.set_data_store(\"local\", path=\"/shared/vela-data\")\n"
                "    g.set_data_store(\"s3\", bucket=\"my-lab\", prefix=\"exp/\",\n"
                "                     endpoint=\"s3.example.com:9000\",\n"
                "                     access_key=\"AKIA...\", secret_key=\"...\")"),
    VELA_METHOD("add_worker", m_add_worker,
                "add_worker($self, address, token=None, tags=None)\n--\n\n"
                "Add a remote worker that this graph reaches directly at `address` (ws:// or wss://), with\n"
                "an optional token and tags. Once a worker is added, fit and forward run whole plans on\n"
                "the first worker whose tags contain the first node target (or on the first worker), unless\n"
                "a node is targeted \"local\".\n\n"
                "Example:\n"
                "    g.add_worker(\"ws://10.0.0.5:8080\", token=\"secret\", tags=[\"gpu\"])"),
    VELA_METHOD("shutdown_worker", m_shutdown_worker,
                "shutdown_worker($self, address, reason=None)\n--\n\n"
                "Shutdown a specific worker by address.\n\n"
                "Usage:\n"
                "    g.shutdown_worker(\"ws://10.0.0.5:8080\")\n"
                "    g.shutdown_worker(\"ws://10.0.0.5:8080\", reason=\"maintenance\")"),
    VELA_METHOD("shutdown_workers", m_shutdown_workers,
                "shutdown_workers($self, reason=None)\n--\n\n"
                "Shutdown all registered workers.\n\n"
                "Usage:\n"
                "    g.shutdown_workers()\n"
                "    g.shutdown_workers(reason=\"end of experiment\")"),
    VELA_METHOD("set_coordinator", m_set_coordinator,
                "set_coordinator($self, url, token=None)\n--\n\n"
                "Set the URL of a coordinator, an HTTP service that keeps a list of workers. Its list is\n"
                "fetched by workers(), which then shows it beside the added workers; plans still run only\n"
                "on workers added with add_worker.\n\n"
                "Example:\n"
                "    g.set_coordinator(\"http://coordinator:9000\", token=\"secret\")"),
    VELA_METHOD("workers", m_workers,
                "workers($self)\n--\n\n"
                "List known workers (from add_worker or the coordinator) as a list of dicts with worker\n"
                "information."),
    VELA_METHOD("filter_source", m_filter_source,
                "filter_source($self, node_id)\n--\n\n"
                "Return the full module source code captured for a filter node, for introspection;\n"
                "None when the node has no captured source."),
    VELA_METHOD("filter_sources_dict", m_filter_sources_dict,
                "filter_sources_dict($self)\n--\n\n"
                "Return all captured filter sources as a dict {node_id: source_code}."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VELA_METHOD

// ---------------------------------------------------------------- slots

Py_ssize_t graph_len(PyObject* self) {
  // len(g) is the number of nodes; edges are not counted.
  return call_slot<G>(self, Borrow::Shared, [](G& g) { return static_cast<Py_ssize_t>(g.graph.nodes().size()); });
}

PyObject* graph_repr(PyObject* self) {
  return call_slot<G>(self, Borrow::Shared, [](G& g) {
    // For example, a graph with two nodes and one edge that was never fitted shows "Graph(2 nodes,
    // 1 edges, fitted=false)".
    return to_str("Graph(" + std::to_string(g.graph.nodes().size()) + " nodes, " +
                  std::to_string(g.graph.edges().size()) + " edges, fitted=" + (g.fitted ? "true" : "false") + ")");
  });
}

PyObject* graph_str(PyObject* self) {
  // str(g) is the same text tree that to_text() returns.
  return call_slot<G>(self, Borrow::Shared, [](G& g) { return to_str(g.graph.to_text()); });
}

// The garbage collector's slots. The graph shows it the listeners'
// callbacks and what its filters hold. A filter is shown only while no call
// is under way and the graph alone holds it: the threads of a call take
// handles of the filters without the interpreter lock, so what the graph
// would show could change between the collector's passes, which must all
// see the same references; and a branch of an interrupted call, still
// running, holds its filter too, which is then not the graph's alone to
// give up. A filter left unseen counts as held from outside, until a later
// collection.
int graph_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to that type, so the type is visited first.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  const Instance<G>* inst = instance<G>(self);
  const G* g = inst->state;
  // A graph whose construction did not finish has no state and shows only its type.
  if (g == nullptr) return 0;
  // Listener callbacks are shown even while a call is under way. A nonzero result from visit stops
  // the traversal and is returned.
  if (const int r = graph_traverse_listeners(*g, visit, arg)) return r;
  // While any call borrows the graph, its filters are skipped entirely.
  if (!inst->borrow.idle()) return 0;
  int r = 0;
  g->library.for_each_filter([&](const core::FilterPtr& filter) {
    const auto* bridge = dynamic_cast<const PyFilterBridge*>(filter.get());
    // A use_count of 1 means the library's pointer is the only one, so no running branch holds the
    // filter. After the first nonzero result, the remaining filters are skipped and that result is
    // returned.
    if (r == 0 && bridge != nullptr && filter.use_count() == 1) r = bridge->traverse(visit, arg);
  });
  return r;
}

// Drops the callbacks and the filters. A call under way keeps the filters,
// which its threads may be using. Nodes whose filter went fail any later
// call that needs it, as nodes of no filter do.
int graph_clear(PyObject* self) {
  // LockHeld covers the whole body, so whatever is released here is released at once.
  LockHeld held;  // what goes here is released at once
  Instance<G>* inst = instance<G>(self);
  G* g = inst->state;
  if (g == nullptr) return 0;
  // Listeners are cleared even when a call is under way.
  graph_clear_listeners(*g);
  std::vector<core::FilterPtr> dropped;
  // If a call holds the graph, try_exclusive fails and every filter stays registered.
  if (inst->borrow.try_exclusive()) {
    // The removed filters are kept in dropped rather than freed inside the loop. Their last
    // references go when dropped is destroyed on return.
    for (const core::Node& n : g->graph.nodes()) dropped.push_back(g->library.remove(n.id));
    // The borrow is released before dropped is destroyed, so a finalizer that runs then finds the
    // graph free.
    inst->borrow.release(Borrow::Exclusive);
  }
  // The filters go here, with the graph free again for whatever their
  // finalizers do.
  return 0;
}

}  // namespace

// Adds the Graph type to the module under the name "vela._vela.Graph", with the constructor, the
// method table, repr, str, len and the two collector slots.
void register_graph(PyObject* module) {
  add_type(module, "Graph",
           make_type<G>("vela._vela.Graph",
                        {
                            {Py_tp_doc, const_cast<char*>("Graph(*, cache=None, cache_path=None, cache_max_bytes=None)\n--\n\n")},
                            {Py_tp_new, reinterpret_cast<void*>(graph_new)},
                            {Py_tp_methods, kMethods},
                            {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
                            {Py_tp_str, reinterpret_cast<void*>(graph_str)},
                            {Py_mp_length, reinterpret_cast<void*>(graph_len)},
                            {Py_tp_traverse, reinterpret_cast<void*>(graph_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(graph_clear)},
                        }));
}

}  // namespace vela::python
