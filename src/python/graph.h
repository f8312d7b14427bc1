// The Python class `Graph`: its native state and the members that work on it.
// graph.cpp holds the type, the constructor, node registration, edges,
// renderings and sources; the fit, the compiled runs and the event listener
// live in their own files.
#pragma once

#include "python/bind.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/graph.h"
#include "core/store.h"
#include "runtime/cache_local.h"
#include "runtime/event_bus.h"
#include "runtime/filter_library.h"

namespace vela::python {

// What is shipped to a worker for one node besides the filter, which is
// pickled as it is when the plan is sent.
struct NodePayload {
  std::vector<std::string> requirements;
};

// One `on_event` registration: the callback, shared by the graph (which
// shows it to the garbage collector and drops it when collected) and the
// listener thread (which drops it when the bus closes). Read and written with
// the interpreter lock held only.
struct EventListener {
  PyObject* callback = nullptr;
};

// A worker added with add_worker, kept as given.
struct WorkerEntry {
  std::string address;
  std::optional<std::string> token;
  std::vector<std::string> tags;
};

// The coordinator set with set_coordinator, kept as given.
struct CoordinatorSetting {
  std::string url;
  std::optional<std::string> token;
};

struct PyGraph {
  core::Graph graph;
  runtime::FilterLibrary library;
  core::CacheStorePtr cache;
  // What a disk cache could not do, shown as warnings after each call that
  // uses the cache; absent for a cache in memory.
  std::shared_ptr<runtime::CacheWarnings> cache_warnings;
  std::shared_ptr<runtime::EventBus> event_bus;
  std::map<std::string, NodePayload> payloads;
  std::map<std::string, std::string> sources;
  std::map<std::string, bool> stateful;
  // Workers for remote dispatch, in the order added; only ever appended to.
  std::vector<WorkerEntry> workers;
  std::optional<CoordinatorSetting> coordinator;
  // Where remote dispatch puts plan inputs; absent unless set_data_store ran.
  std::shared_ptr<core::DataStore> data_store;
  std::vector<std::shared_ptr<EventListener>> listeners;
  bool fitted = false;
};

// Adds the class `Graph` to the module.
void register_graph(PyObject* module);

// Members implemented outside graph.cpp; each runs with the borrow flag held
// as the class table says.
Ref graph_fit(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_compile(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_forward(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_run(PyGraph& g);
Ref graph_on_event(PyGraph& g, const Args& a);
// The garbage collector's view of the listeners' callbacks: visit, drop.
int graph_traverse_listeners(const PyGraph& g, visitproc visit, void* arg);
void graph_clear_listeners(PyGraph& g);
Ref graph_set_data_store(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_add_worker(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_set_coordinator(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_workers(PyGraph& g);
Ref graph_shutdown_worker(PyGraph& g, const Signature& sig, const Args& a);
Ref graph_shutdown_workers(PyGraph& g, const Signature& sig, const Args& a);

}  // namespace vela::python
