// The child Python interpreter in which a worker runs the pickled filters of
// one plan or stream. It runs the driver program and is spoken to in JSON
// lines: one command object per line on the pipe that is its standard input
// when it starts, one reply object per line on a reply channel; the driver
// keeps both from filter code, whose standard input is empty. A large
// tensor, or one holding NaN or an infinity, may follow a command's line,
// and such a float result its reply's line, as raw doubles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/doc.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/value.h"
#include "worker/command.h"

namespace vela::worker {

inline constexpr std::string_view kPythonProcessLogTarget = "vela::worker::python_process";

// One filter to load into the child.
struct FilterLoad {
  std::string node_id;
  std::span<const uint8_t> pickled;  // the cloudpickled object; read during spawn only
  bool trainable = true;
};

// Not thread-safe: every operation needs exclusive use (the subprocess
// filters share one process behind one mutex). Failures are `Other` errors
// with fixed texts; a reply whose "ok" is not true is not a failure of
// `send`, each operation decides what it means.
class PythonProcess {
 public:
  // Starts `python` (a name looked up on the search path, or a path) with
  // the driver program and loads the filters, in order, with one LOAD.
  static core::Result<std::unique_ptr<PythonProcess>> spawn(std::string_view python,
                                                            std::span<const FilterLoad> filters);
  // The two halves of spawn: the child is started with nothing loaded, and
  // later given its filters. A failed load leaves the process to be dropped.
  // `preload`: modules the child loads before it reads its first
  // command (one that fails is left alone).
  static core::Result<std::unique_ptr<PythonProcess>> start(std::string_view python,
                                                            std::span<const std::string> preload = {});
  core::Status load(std::span<const FilterLoad> filters);
  // Whether the child has not ended (a child that has is reaped here).
  bool running();

  // Shutdown, then kill, then wait, each bounded in time; never throws.
  ~PythonProcess();
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  // One command, one reply object.
  core::Result<core::Doc> send(const core::Doc& command);

  core::Result<core::Value> fit(std::string_view node_id, const core::Value& x, const std::optional<core::Value>& y);
  core::Result<core::Value> forward(std::string_view node_id, const core::Value& x, const core::Value& state);
  // FORWARD on a state read back from a cache: the child loads it first and
  // reports one that does not load (Filter::forward_cached).
  core::CachedForward forward_cached(std::string_view node_id, const core::Value& x, const core::Value& state);

  // Where a chain of FORWARDs stopped: the steps run and the last one's
  // reply, exactly as that FORWARD sent on its own would have answered.
  struct ChainStep {
    size_t steps = 0;
    core::Doc reply;
    // The step's result when it came as numbers after the reply's line.
    std::optional<core::Value> raw_result;
  };
  // Runs FORWARD for `node_ids` in turn, with the states of the same
  // positions, in one exchange for as long as each step's output would come
  // back from a reply unchanged (a vector or matrix of finite floats); it
  // stops after the last step, a failed one or one whose output needs
  // converting. The caller goes on from there with the converted reply.
  //
  // A chain that stopped on an output the worker converts waits in the
  // child for its rest: the next FORWARD_CHAIN sent with `rest` set, which
  // the child runs before any other chain it was sent meanwhile; when the
  // caller does not go on, it sends end_chain() instead.
  core::Result<ChainStep> forward_chain(std::span<const std::string> node_ids, const core::Value& x,
                                        std::span<const core::Value* const> states, bool rest = false);
  // The two halves of forward_chain, so that the next chain can be written
  // while the child still runs the one before: the replies come back in the
  // order the chains were sent.
  core::Status send_chain(std::span<const std::string> node_ids, const core::Value& x,
                          std::span<const core::Value* const> states, bool rest = false);
  core::Result<ChainStep> receive_chain(std::span<const std::string> node_ids);
  // Tells the child that the chain waiting for its rest goes no further;
  // it has no reply.
  core::Status end_chain();
  // The output and every node's state: as Bytes, the saved form of a filter
  // with state_dict; any other as its fit returned it, read as a FIT's
  // result. A stateless node has none.
  core::Result<core::CompositeFitOutput> composite_fit(std::span<const std::string> node_ids, const core::Value& x,
                                                       const std::optional<core::Value>& y);
  core::Result<core::CompositeFitOutput> batched_fit(std::span<const std::string> node_ids, const core::Value& x,
                                                     const std::optional<core::Value>& y, uint64_t batch_size);
  // The modules loaded from files since the child started, those it was
  // started with (`preload`) included: what the filters used.
  core::Result<std::vector<std::string>> loaded_modules();
  // Only a Bytes state is sent.
  core::Status set_state(std::string_view node_id, const core::Value& state);
  // Sends SHUTDOWN and waits a bounded time for the reply; never fails.
  void shutdown() noexcept;

  // The reply's result as a value, or its error and traceback; a result
  // that came as numbers after the reply's line is `raw_result`. `node_id`
  // (the node whose return it is) is named when JSON text it returned does
  // not read.
  static core::Result<core::Value> response_to_value(const core::Doc& reply,
                                                     std::optional<core::Value> raw_result = std::nullopt,
                                                     std::string_view node_id = {});
  // JSON text a filter returned, read as the module reads it in process:
  // the document, with every object that holds the marker key pickled, so
  // that it stays the user's data; the module's refusal naming `node_id` for
  // a text the reader refuses.
  static core::Result<core::Value> json_text_value(std::string_view text, std::string_view node_id);
  // null -> Empty; an array of numbers -> a 1-D tensor; an array of equally
  // long arrays of numbers -> a 2-D tensor; anything else -> Json.
  static core::Value json_to_value(const core::Doc& doc);

  const std::vector<std::string>& filter_ids() const { return filter_ids_; }
  // The stream mode each loaded filter declares (its `_stream_mode`).
  core::StreamMode stream_mode(const std::string& node_id) const {
    auto it = stream_modes_.find(node_id);
    return it == stream_modes_.end() ? core::StreamMode::per_chunk() : it->second;
  }
  pid_t pid() const { return child_.pid(); }
  // Usable from any thread, also while another one exchanges with the child.
  ChildProcess::Signaller signaller() const { return child_.signaller(); }

 private:
  explicit PythonProcess(ChildProcess child);

  // The states a fit's reply holds under `member` (each encoded as a FIT's
  // result) and under "json_states" (JSON text), into `states`.
  static core::Status read_fitted_states(const core::Doc& reply, std::string_view member, std::string_view last,
                                         core::StateMap& states);

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // One FORWARD exchange; `cached` marks its state as read from a cache.
  core::Result<core::Doc> send_forward(std::string_view node_id, const core::Value& x, const core::Value& state,
                                       bool cached);
  // Writes one command line and reads one reply line; `deadline` bounds
  // both (the release uses it; commands themselves have no time limit).
  core::Result<core::Doc> exchange(std::string line, std::string_view action, std::string_view node_id,
                                   Deadline deadline = std::nullopt);
  // Reads and checks one reply line of `action`, sent at `start`.
  core::Result<core::Doc> read_reply(std::string_view action, std::string_view node_id,
                                     std::chrono::steady_clock::time_point start, Deadline deadline);
  // The numbers of a reply's "raw_result" (its shape), read from after
  // its line, as the result's value.
  core::Result<core::Value> read_raw_result(const core::Doc& shape, Deadline deadline);
  // The raw result of the last reply read, taken.
  std::optional<core::Value> take_raw_result() { return std::exchange(raw_result_, std::nullopt); }
  core::Result<std::string> read_exact(size_t n, Deadline deadline);
  // Logs and writes one command line.
  core::Status send_line(std::string line, std::string_view action, std::string_view node_id,
                         Deadline deadline = std::nullopt);
  core::Status write_line(std::string& line, Deadline deadline);
  // The failure of an exchange that the child's end cut short: `crash`,
  // unless the worker ended the child itself, which is no crash.
  core::VelaError cut_short(std::string crash);
  core::Result<std::string> read_line(Deadline deadline);

  ChildProcess child_;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the reply channel
  std::string pending_;  // bytes read past the last reply line
  bool replies_ended_ = false;  // the reply channel reached its end while a write waited
  std::vector<std::string> filter_ids_;
  std::vector<std::string> preload_;  // the modules named at the start
  std::map<std::string, core::StreamMode> stream_modes_;
  // A reply's result that came as numbers after its line (see read_reply).
  std::optional<core::Value> raw_result_;
  // A child never sent LOAD has nothing to shut down: its release is silent.
  bool loaded_ = false;
};

}  // namespace vela::worker
