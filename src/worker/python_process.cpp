#include "worker/python_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "protocol/wire.h"
#include "worker/driver_program.h"

namespace vela::worker {

using core::Doc;
using core::Result;
using core::Status;
using core::Value;
using core::VelaError;

namespace {

using Clock = std::chrono::steady_clock;

// What an exchange that the child's end cut short says when the worker
// ended the child itself (its plan abandoned, released, or the worker
// stopping): it did not crash.
constexpr std::string_view kEndedByWorker = "python process ended by the worker";

// How long a release waits for the child to answer SHUTDOWN.
constexpr auto kShutdownReplyWait = std::chrono::seconds(3);
// Larger pipes let a big command or reply cross in fewer wake-ups.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kReadChunk = 1 << 18;

// ---- commands: compact JSON objects with their members in byte order of
// their names, one per line. A value member is the value's own JSON form,
// written straight from its payload ("type" before "data"): building a
// sorted document of a large tensor first would double the worker's share
// of the exchange, and the driver reads members by name.

void append_value(std::string& out, const Value& v) { v.write_json(out); }

void append_str_member(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  core::json::write_key(out, name);
  core::json::write_str(out, value);
}

void append_value_member(std::string& out, std::string_view name, const Value& v) {
  out += ',';
  core::json::write_key(out, name);
  append_value(out, v);
}

// ---- raw tensors: a tensor of at least kRawMin elements goes in a member
// (or as an element of a member's list) as
// {"type":"Tensor","data":{"raw":n,"shape":[...]}} and its n doubles follow
// the line as native bytes, in the order of the members, then a newline.
// Reading and writing a large input's numbers as text is most of the cost
// of an exchange when the child's interpreter has no fast JSON module. A
// tensor holding NaN or an infinity always goes so, whatever its size: text
// has no form for them. A reply does the same with "raw_result" (see
// read_reply). The child always runs on this machine, so native byte order
// is shared.
constexpr size_t kRawMin = 4096;

bool goes_raw(const Value& v) {
  if (!v.is_tensor()) return false;
  if (!v.all_finite()) return true;
  return !v.shape().empty() && v.shape().size() <= 2 && v.values().size() >= kRawMin;
}

// A value as its JSON form, or, for a tensor that goes raw, as its raw
// header with its bytes left in `raw`.
void append_value(std::string& out, const Value& v, std::string& raw) {
  if (!goes_raw(v)) return append_value(out, v);
  out += R"({"type":"Tensor","data":{"raw":)";
  core::json::write_u64(out, v.values().size());
  out += ",\"shape\":[";
  for (size_t k = 0; k < v.shape().size(); ++k) {
    if (k) out += ',';
    core::json::write_u64(out, v.shape()[k]);
  }
  out += "]}}";
  raw.append(reinterpret_cast<const char*>(v.values().data()), v.values().size() * sizeof(double));
}

void append_value_member(std::string& out, std::string_view name, const Value& v, std::string& raw) {
  out += ',';
  core::json::write_key(out, name);
  append_value(out, v, raw);
}

// A command line followed by the raw bytes of its tensors, if any.
std::string with_raw(std::string line, const std::string& raw) {
  if (raw.empty()) return line;
  line.reserve(line.size() + 1 + raw.size() + 1);
  line += '\n';
  line += raw;
  return line;
}

void append_ids_member(std::string& out, std::span<const std::string> ids) {
  out += ",\"node_ids\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    core::json::write_str(out, ids[i]);
  }
  out += ']';
}

std::string command_head(std::string_view cmd) {
  std::string out = "{\"cmd\":";
  core::json::write_str(out, cmd);
  return out;
}

// ---- replies

bool reply_ok(const Doc& reply) {
  const Doc* ok = reply.get("ok");
  return ok != nullptr && ok->kind() == Doc::Kind::Bool && ok->as_bool();
}

// The reply to a FORWARD on a cached state that did not load back: no
// filter code ran.
bool reply_unloadable(const Doc& reply) {
  const Doc* u = reply.get("unloadable");
  return u != nullptr && u->kind() == Doc::Kind::Bool && u->as_bool();
}

std::string text_member(const Doc& reply, std::string_view name, std::string_view fallback) {
  const Doc* d = reply.get(name);
  return d != nullptr && d->kind() == Doc::Kind::Str ? d->as_str() : std::string(fallback);
}

std::string os_error(int e) { return std::strerror(e); }

// A successful reply whose value does not read (no result, or JSON text
// that is no text), as the error of the call at `node_id`.
VelaError unreadable_reply(const Doc& reply, std::string_view node_id) {
  return VelaError::execution(std::string(node_id), "the worker's Python process sent a reply it cannot read: " +
                                                        core::text::cut(reply.to_json(), core::text::kReplyShown));
}

// ---- JSON text a filter returned. The child sends it as it is and it is
// read here by the module's own reader, so both roads give the same document
// and refuse the same texts.

// Protocol 2 pickle of a document's Python value (what json.loads gives for
// it): the child's unpickler, and the driver's, read it back as the dict it
// was. Integers go as LONG1 of nine bytes, which holds any 64-bit one.
void append_pickle(std::string& out, const Doc& d) {
  const auto append_le = [&out](uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  const auto append_long = [&](__int128 v) {
    out += '\x8a';
    out += static_cast<char>(9);
    append_le(static_cast<uint64_t>(v), 8);
    out += static_cast<char>(static_cast<uint64_t>(v >> 64) & 0xff);
  };
  const auto append_text = [&](std::string_view text) {
    out += 'X';
    append_le(text.size(), 4);
    out += text;
  };
  switch (d.kind()) {
    case Doc::Kind::Null: out += 'N'; break;
    case Doc::Kind::Bool: out += d.as_bool() ? '\x88' : '\x89'; break;
    case Doc::Kind::U64: append_long(static_cast<__int128>(d.as_u64())); break;
    case Doc::Kind::I64: append_long(static_cast<__int128>(d.as_i64())); break;
    case Doc::Kind::F64: {
      out += 'G';
      const auto bits = std::bit_cast<uint64_t>(d.as_f64());
      for (int k = 7; k >= 0; --k) out += static_cast<char>((bits >> (8 * k)) & 0xff);
      break;
    }
    case Doc::Kind::Str: append_text(d.as_str()); break;
    case Doc::Kind::Array:
      out += ']';
      for (const Doc& item : d.as_array()) {
        append_pickle(out, item);
        out += 'a';
      }
      break;
    case Doc::Kind::Object:
      out += '}';
      for (const auto& [key, item] : d.as_object()) {
        append_text(key);
        append_pickle(out, item);
        out += 's';
      }
      break;
  }
}

bool holds_marker_key(const Doc& d) {
  if (d.kind() == Doc::Kind::Array) return std::ranges::any_of(d.as_array(), holds_marker_key);
  if (d.kind() != Doc::Kind::Object) return false;
  return d.get(kPickledMarker) != nullptr ||
         std::ranges::any_of(d.as_object(), [](const Doc::Member& m) { return holds_marker_key(m.second); });
}

// The document with every object that holds the marker key replaced by the
// marker of its pickle, as the child sends a dict of the user's that holds
// it: such data is never read as a marker. A document without one is
// handed back as it came, never copied.
Doc with_user_markers_pickled(Doc d) {
  if (!holds_marker_key(d)) return d;
  if (d.kind() == Doc::Kind::Array) {
    Doc::Array items;
    items.reserve(d.as_array().size());
    for (const Doc& item : d.as_array()) items.push_back(with_user_markers_pickled(item));
    return Doc::array(std::move(items));
  }
  if (d.get(kPickledMarker) == nullptr) {
    Doc::Object members;
    members.reserve(d.as_object().size());
    for (const auto& [key, item] : d.as_object()) members.emplace_back(key, with_user_markers_pickled(item));
    return Doc::object(std::move(members));
  }
  std::string pickle = "\x80\x02";
  append_pickle(pickle, d);
  pickle += '.';
  const auto* bytes = reinterpret_cast<const uint8_t*>(pickle.data());
  return Doc::object({{std::string(kPickledMarker),
                       Doc::str(protocol::wire::base64_encode(std::span<const uint8_t>(bytes, pickle.size())))}});
}

// A write to a child that has gone fails with EPIPE instead of raising
// SIGPIPE, which would end the whole worker: the signal is blocked on this
// thread for the write and a pending one is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

enum class Ready { Yes, TimedOut, ChildEnded };

// Waits until `fd` is ready for `events`, the deadline passes, or `child`
// has ended and `fd` has nothing more from it. The pipe's own end may never
// come: a process the child forked (a filter's) holds its ends as well.
Ready wait_ready(int fd, short events, const std::optional<Clock::time_point>& deadline, ChildProcess& child) {
  const int wake = child.wake_fd();
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::TimedOut;
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, wake >= 0 ? 2 : 1, timeout);
    if (r == 0) return Ready::TimedOut;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Ready::Yes;  // let the read or write report it
    }
    if (p[0].revents != 0) return Ready::Yes;
    child.clear_wake();
    if (child.try_wait()) {
      // What it wrote before it ended is in the pipe by now.
      pollfd again{fd, events, 0};
      return ::poll(&again, 1, 0) > 0 ? Ready::Yes : Ready::ChildEnded;
    }
  }
}

}  // namespace

PythonProcess::PythonProcess(ChildProcess child)
    : child_(std::move(child)), in_(child_.release_stdin()), out_(child_.release_stdout()) {
  ::fcntl(in_, F_SETPIPE_SZ, kPipeSize);
  ::fcntl(out_, F_SETPIPE_SZ, kPipeSize);
  // A write never blocks: while the child's input is full its replies are
  // read (see write_line). Only this end is changed; the child's is its own.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

Result<std::unique_ptr<PythonProcess>> PythonProcess::spawn(std::string_view python,
                                                           std::span<const FilterLoad> filters) {
  VELA_ASSIGN_OR_RETURN(std::unique_ptr<PythonProcess> process, start(python));
  // A failed start releases the child before it returns.
  VELA_TRY(process->load(filters));
  return process;
}

Result<std::unique_ptr<PythonProcess>> PythonProcess::start(std::string_view python,
                                                           std::span<const std::string> preload) {
  Command cmd = python_c_command(std::string(python), driver_program(), {preload.begin(), preload.end()});
  auto started = worker::spawn(cmd, Stdio::Pipe, Stdio::Pipe, Stdio::Inherit);
  if (!started.ok()) return VelaError::other("failed to spawn python: " + started.error());
  ChildProcess child = std::move(started).value();
  if (child.stdin_fd() < 0) return VelaError::other("no stdin");
  if (child.stdout_fd() < 0) return VelaError::other("no stdout");
  std::unique_ptr<PythonProcess> process(new PythonProcess(std::move(child)));
  process->preload_.assign(preload.begin(), preload.end());
  return process;
}

Status PythonProcess::load(std::span<const FilterLoad> filters) {
  loaded_ = true;
  std::string line = command_head("LOAD");
  line += ",\"filters\":[";
  for (size_t i = 0; i < filters.size(); ++i) {
    const FilterLoad& f = filters[i];
    filter_ids_.push_back(f.node_id);
    if (i) line += ',';
    line += "{\"id\":";
    core::json::write_str(line, f.node_id);
    line += ",\"pickle_b64\":\"";
    line += protocol::wire::base64_encode(f.pickled);
    line += "\",\"trainable\":";
    core::json::write_bool(line, f.trainable);
    line += '}';
  }
  line += "]}";
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(std::move(line), "LOAD", ""));
  if (!reply_ok(reply)) {
    return VelaError::other("LOAD failed: " + text_member(reply, "error", "unknown error"));
  }
  // The stream modes the filters declare, as the module reads them in
  // process; a filter the reply does not name runs each chunk on its own.
  if (const Doc* modes = reply.get("stream_modes"); modes != nullptr && modes->kind() == Doc::Kind::Object) {
    for (const auto& [id, name] : modes->as_object()) {
      if (name.kind() == Doc::Kind::Str) stream_modes_.insert_or_assign(id, core::StreamMode::declared(name.as_str()));
    }
  }
  return {};
}

bool PythonProcess::running() { return !child_.try_wait().has_value(); }

PythonProcess::~PythonProcess() {
  if (loaded_) shutdown();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // The child goes with its record: killed, and reaped, in the background
  // should that take long (see ChildProcess).
}

Status PythonProcess::write_line(std::string& line, Deadline deadline) {
  SigpipeGuard guard;
  const char* p = line.data();
  size_t left = line.size();
  bool draining = true;
  while (left > 0) {
    const ssize_t w = ::write(in_, p, left);
    if (w >= 0) {
      p += w;
      left -= static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return cut_short("write to python stdin: " + os_error(errno));
    if (errno != EAGAIN && errno != EWOULDBLOCK) return VelaError::other("write to python stdin: " + os_error(errno));
    // The input is full. A child that has commands queued may itself be
    // waiting to write a reply nobody reads yet, so the replies are read
    // ahead into `pending_` while the write waits. A child that has ended
    // reads nothing more, whoever else holds its input.
    const int wake = child_.wake_fd();
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (ms <= 0) return VelaError::other("write to python stdin: timed out");
        timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
      }
      draining = draining && !replies_ended_;
      pollfd fds[3] = {{in_, POLLOUT, 0}, {wake, POLLIN, 0}, {out_, POLLIN, 0}};
      const int n = ::poll(fds, draining ? 3 : 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return VelaError::other("write to python stdin: timed out");
      if (n < 0) break;  // let the write report it
      if (fds[1].revents != 0) {
        child_.clear_wake();
        if (fds[0].revents == 0 && child_.try_wait()) return cut_short("write to python stdin: " + os_error(EPIPE));
      }
      if (draining && fds[2].revents != 0) {
        const size_t had = pending_.size();
        pending_.resize(had + kReadChunk);
        const ssize_t r = ::read(out_, pending_.data() + had, kReadChunk);
        pending_.resize(had + (r > 0 ? static_cast<size_t>(r) : 0));
        if (r == 0) replies_ended_ = true;
        // A failed read is left for the reply's own read to report.
        if (r < 0 && errno != EINTR) draining = false;
      }
      if (fds[0].revents != 0) break;
    }
  }
  return {};
}

Result<std::string> PythonProcess::read_line(Deadline deadline) {
  size_t scanned = 0;
  for (;;) {
    if (const size_t nl = pending_.find('\n', scanned); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    if (replies_ended_) return std::exchange(pending_, std::string());
    const Ready ready = wait_ready(out_, POLLIN, deadline, child_);
    if (ready == Ready::TimedOut) return VelaError::other("read from python stdout: timed out");
    if (ready == Ready::ChildEnded) {
      replies_ended_ = true;
      return std::exchange(pending_, std::string());  // what came before the end
    }
    pending_.resize(scanned + kReadChunk);
    const ssize_t r = ::read(out_, pending_.data() + scanned, kReadChunk);
    pending_.resize(scanned + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      return VelaError::other("read from python stdout: " + os_error(errno));
    }
    if (r == 0) return std::exchange(pending_, std::string());  // ended: what came before the end
  }
}

Result<std::string> PythonProcess::read_exact(size_t n, Deadline deadline) {
  while (pending_.size() < n) {
    const size_t had = pending_.size();
    const Ready ready = wait_ready(out_, POLLIN, deadline, child_);
    if (ready == Ready::TimedOut) return VelaError::other("read from python stdout: timed out");
    if (ready == Ready::ChildEnded) return cut_short("python process closed stdout (crashed?)");
    // Grown as the bytes come: the size is the child's word, not yet a fact.
    const size_t want = std::clamp<size_t>(n - had, kReadChunk, kReadChunk << 8);
    pending_.resize(had + want);
    const ssize_t r = ::read(out_, pending_.data() + had, want);
    pending_.resize(had + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      return VelaError::other("read from python stdout: " + os_error(errno));
    }
    if (r == 0) return cut_short("python process closed stdout (crashed?)");
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

Result<Value> PythonProcess::read_raw_result(const Doc& shape, Deadline deadline) {
  // The shape of a vector or a matrix, and not more numbers than a reply
  // could sensibly hold.
  constexpr uint64_t kMaxRaw = uint64_t{1} << 40;
  const auto bad = [] { return VelaError::other("parse python response: bad raw_result"); };
  if (shape.kind() != Doc::Kind::Array || shape.as_array().empty() || shape.as_array().size() > 2) return bad();
  uint64_t n = 1;
  std::vector<uint64_t> dims;
  for (const Doc& d : shape.as_array()) {
    if (d.kind() != Doc::Kind::U64 || (d.as_u64() != 0 && n > kMaxRaw / d.as_u64())) return bad();
    n *= d.as_u64();
    dims.push_back(d.as_u64());
  }
  VELA_ASSIGN_OR_RETURN(std::string bytes, read_exact(n * sizeof(double) + 1, deadline));
  if (bytes.back() != '\n') return VelaError::other("parse python response: raw_result not followed by a newline");
  // The numbers as they are (NaN and the infinities included), in the value
  // the same result given as text would make.
  if (dims[0] == 0) return json_to_value(Doc::array());
  std::vector<double> values(n);
  std::memcpy(values.data(), bytes.data(), n * sizeof(double));
  return Value::tensor(std::move(values), std::move(dims));
}

Status PythonProcess::send_line(std::string line, std::string_view action, std::string_view node_id,
                                Deadline deadline) {
  VELA_LOG(Debug, kPythonProcessLogTarget, "→ Python", {{"action", std::string(action)}, {"node_id", std::string(node_id)}});
  line += '\n';
  if (in_ < 0 || out_ < 0) return VelaError::other("write to python stdin: " + os_error(EBADF));
  return write_line(line, deadline);
}

Result<Doc> PythonProcess::exchange(std::string line, std::string_view action, std::string_view node_id,
                                    Deadline deadline) {
  const auto start = Clock::now();
  VELA_TRY(send_line(std::move(line), action, node_id, deadline));
  return read_reply(action, node_id, start, deadline);
}

Result<Doc> PythonProcess::read_reply(std::string_view action, std::string_view node_id, Clock::time_point start,
                                      Deadline deadline) {
  VELA_ASSIGN_OR_RETURN(std::string raw, read_line(deadline));
  const uint64_t duration_ms = core::elapsed_ms(start);
  if (raw.empty()) {
    if (child_.ended_by_owner()) {
      VELA_LOG(Info, kPythonProcessLogTarget, "Python process ended by the worker", {{"action", std::string(action)}});
      return VelaError::other(std::string(kEndedByWorker));
    }
    VELA_LOG(Error, kPythonProcessLogTarget, "Python process closed stdout (crashed?)", {{"action", std::string(action)}});
    return VelaError::other("python process closed stdout (crashed?)");
  }
  if (!core::text::valid_utf8(raw)) {
    return VelaError::other("read from python stdout: stream did not contain valid UTF-8");
  }
  auto parsed = Doc::from_json(raw);
  if (!parsed.ok()) {
    return VelaError::other("parse python response: " + parsed.error() + "\nraw: " + core::text::cut(raw, core::text::kReplyShown));
  }
  Doc reply = std::move(parsed).value();
  raw_result_.reset();
  if (const Doc* shape = reply.get("raw_result"); shape != nullptr && reply_ok(reply)) {
    VELA_ASSIGN_OR_RETURN(Value result, read_raw_result(*shape, deadline));
    // The reply keeps its other members (the states of a fit in batches).
    raw_result_ = std::move(result);
  }
  if (reply_ok(reply)) {
    VELA_LOG(Debug, kPythonProcessLogTarget, "← Python OK",
             {{"action", std::string(action)}, {"node_id", std::string(node_id)}, {"duration_ms", std::to_string(duration_ms)}});
    return reply;
  }
  // Its caller reports it, as the damaged cache entry it is.
  if (reply_unloadable(reply)) return reply;
  const std::string error = text_member(reply, "error", "?");
  const std::string traceback = text_member(reply, "traceback", "");
  VELA_LOG(Error, kPythonProcessLogTarget, "Python filter error",
           {{"action", std::string(action)}, {"node_id", std::string(node_id)}, {"error", error}});
  if (!traceback.empty()) VELA_LOG(Error, kPythonProcessLogTarget, "Python traceback:\n" + traceback, {});
  return reply;
}

VelaError PythonProcess::cut_short(std::string crash) {
  if (child_.ended_by_owner()) return VelaError::other(std::string(kEndedByWorker));
  return VelaError::other(std::move(crash));
}

Result<Doc> PythonProcess::send(const Doc& command) {
  const Doc* cmd = command.get("cmd");
  const Doc* node = command.get("node_id");
  const std::string action = cmd != nullptr && cmd->kind() == Doc::Kind::Str ? cmd->as_str() : "?";
  const std::string node_id = node != nullptr && node->kind() == Doc::Kind::Str ? node->as_str() : "";
  return exchange(command.to_json(), action, node_id);
}

Result<Value> PythonProcess::fit(std::string_view node_id, const Value& x, const std::optional<Value>& y) {
  std::string line = command_head("FIT");
  std::string raw;
  append_value_member(line, "data", x, raw);
  append_str_member(line, "node_id", node_id);
  if (y) append_value_member(line, "y", *y, raw);
  line += '}';
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(with_raw(std::move(line), raw), "FIT", node_id));
  return response_to_value(reply, take_raw_result(), node_id);
}

Result<Doc> PythonProcess::send_forward(std::string_view node_id, const Value& x, const Value& state, bool cached) {
  std::string line = command_head("FORWARD");
  std::string raw;
  append_value_member(line, "data", x, raw);
  append_str_member(line, "node_id", node_id);
  append_value_member(line, "state", state, raw);
  if (cached) line += ",\"cached\":true";
  line += '}';
  return exchange(with_raw(std::move(line), raw), "FORWARD", node_id);
}

Result<Value> PythonProcess::forward(std::string_view node_id, const Value& x, const Value& state) {
  VELA_ASSIGN_OR_RETURN(Doc reply, send_forward(node_id, x, state, false));
  return response_to_value(reply, take_raw_result(), node_id);
}

core::CachedForward PythonProcess::forward_cached(std::string_view node_id, const Value& x, const Value& state) {
  Result<Doc> reply = send_forward(node_id, x, state, true);
  if (!reply.ok()) return {std::move(reply).error(), {}};
  if (reply_unloadable(*reply)) return {std::nullopt, text_member(*reply, "error", "unknown error")};
  return {response_to_value(*reply, take_raw_result(), node_id), {}};
}

Result<PythonProcess::ChainStep> PythonProcess::forward_chain(std::span<const std::string> node_ids, const Value& x,
                                                              std::span<const Value* const> states, bool rest) {
  VELA_TRY(send_chain(node_ids, x, states, rest));
  return receive_chain(node_ids);
}

Status PythonProcess::send_chain(std::span<const std::string> node_ids, const Value& x,
                                 std::span<const Value* const> states, bool rest) {
  if (node_ids.empty() || states.size() != node_ids.size()) {
    return VelaError::other("forward chain: " + std::to_string(node_ids.size()) + " nodes and " +
                            std::to_string(states.size()) + " states");
  }
  std::string line = command_head("FORWARD_CHAIN");
  std::string raw;
  append_value_member(line, "data", x, raw);
  append_ids_member(line, node_ids);
  if (rest) line += ",\"rest\":true";
  line += ",\"states\":[";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) line += ',';
    append_value(line, *states[i], raw);
  }
  line += "]}";
  return send_line(with_raw(std::move(line), raw), "FORWARD_CHAIN", "");
}

Result<PythonProcess::ChainStep> PythonProcess::receive_chain(std::span<const std::string> node_ids) {
  VELA_ASSIGN_OR_RETURN(Doc head, read_reply("FORWARD_CHAIN", "", Clock::now(), std::nullopt));
  // A request the child could not run at all has no step reply after it.
  if (!reply_ok(head)) return response_to_value(head).error();
  const Doc* steps = head.get("steps");
  if (steps == nullptr || !steps->is_number() || steps->number() < 1 ||
      steps->number() > static_cast<double>(node_ids.size())) {
    return VelaError::other("forward chain: bad step count in " + core::text::cut(head.to_json(), core::text::kReplyShown));
  }
  const auto ran = static_cast<size_t>(steps->number());
  // The step's own reply, read as the reply of a FORWARD sent on its own.
  auto reply = read_reply("FORWARD", node_ids[ran - 1], Clock::now(), std::nullopt);
  if (!reply.ok()) {
    // A chain that stopped early waits for a rest that will not come.
    if (ran < node_ids.size()) (void)end_chain();
    return std::move(reply).error();
  }
  return ChainStep{ran, std::move(reply).value(), take_raw_result()};
}

Status PythonProcess::end_chain() { return send_line(command_head("FORWARD_CHAIN_END") + "}", "FORWARD_CHAIN_END", ""); }

Result<core::CompositeFitOutput> PythonProcess::composite_fit(std::span<const std::string> node_ids, const Value& x,
                                                              const std::optional<Value>& y) {
  std::string line = command_head("COMPOSITE_FIT");
  std::string raw;
  append_value_member(line, "data", x, raw);
  append_ids_member(line, node_ids);
  if (y) append_value_member(line, "y", *y, raw);
  line += '}';
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(with_raw(std::move(line), raw), "COMPOSITE_FIT", ""));
  const std::string_view last = node_ids.empty() ? "" : node_ids.back();
  VELA_ASSIGN_OR_RETURN(Value output, response_to_value(reply, take_raw_result(), last));
  core::CompositeFitOutput out{std::move(output), {}};
  // The saved forms of the filters that have state_dict, as Bytes.
  if (const Doc* states = reply.get("states"); states != nullptr && states->kind() == Doc::Kind::Object) {
    for (const auto& [id, text] : states->as_object()) {
      if (text.kind() != Doc::Kind::Str) continue;
      auto bytes = protocol::wire::base64_decode(text.as_str());
      if (!bytes.ok()) return VelaError::other("decode state: " + bytes.error());
      out.states[id] = Value::bytes(std::move(bytes).value());
    }
  }
  // Every other node's state as its fit returned it.
  VELA_TRY(read_fitted_states(reply, "fitted_states", last, out.states));
  return out;
}

Result<core::CompositeFitOutput> PythonProcess::batched_fit(std::span<const std::string> node_ids, const Value& x,
                                                            const std::optional<Value>& y, uint64_t batch_size) {
  std::string line = "{\"batch_size\":";
  core::json::write_u64(line, batch_size);
  append_str_member(line, "cmd", "BATCHED_FIT");
  std::string raw;
  append_value_member(line, "data", x, raw);
  append_ids_member(line, node_ids);
  if (y) append_value_member(line, "y", *y, raw);
  line += '}';
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(with_raw(std::move(line), raw), "BATCHED_FIT", ""));
  const std::string_view last = node_ids.empty() ? "" : node_ids.back();
  VELA_ASSIGN_OR_RETURN(Value output, response_to_value(reply, take_raw_result(), last));
  core::CompositeFitOutput out{std::move(output), {}};
  VELA_TRY(read_fitted_states(reply, "states", last, out.states));
  return out;
}

Status PythonProcess::read_fitted_states(const Doc& reply, std::string_view member, std::string_view last,
                                         core::StateMap& states) {
  // A reply without them, or with a state as JSON text that is no text,
  // fails the fit rather than leave nodes without theirs.
  const Doc* encoded = reply.get(member);
  if (encoded == nullptr || encoded->kind() != Doc::Kind::Object) return unreadable_reply(reply, last);
  for (const auto& [id, state] : encoded->as_object()) states[id] = json_to_value(state);
  // States a filter returned as JSON text, read as a FIT's are.
  if (const Doc* texts = reply.get("json_states"); texts != nullptr) {
    if (texts->kind() != Doc::Kind::Object) return unreadable_reply(reply, last);
    for (const auto& [id, text] : texts->as_object()) {
      if (text.kind() != Doc::Kind::Str) return unreadable_reply(reply, id);
      VELA_ASSIGN_OR_RETURN(states[id], json_text_value(text.as_str(), id));
    }
  }
  return {};
}

Status PythonProcess::set_state(std::string_view node_id, const Value& state) {
  if (state.kind() != Value::Kind::Bytes) return VelaError::other("set_state expects Value::Bytes");
  std::string line = command_head("SET_STATE");
  append_str_member(line, "node_id", node_id);
  append_str_member(line, "state_b64", protocol::wire::base64_encode(state.data()));
  line += '}';
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(std::move(line), "SET_STATE", node_id));
  if (!reply_ok(reply)) return VelaError::other("set_state: " + text_member(reply, "error", "?"));
  return {};
}

Result<std::vector<std::string>> PythonProcess::loaded_modules() {
  VELA_ASSIGN_OR_RETURN(Doc reply, exchange(command_head("MODULES") + "}", "MODULES", ""));
  if (!reply_ok(reply)) return VelaError::other("modules: " + text_member(reply, "error", "?"));
  const Doc* result = reply.get("result");
  std::vector<std::string> names = preload_;
  if (result == nullptr || result->kind() != Doc::Kind::Array) return names;
  for (const Doc& name : result->as_array()) {
    if (name.kind() == Doc::Kind::Str) names.push_back(name.as_str());
  }
  return names;
}

void PythonProcess::shutdown() noexcept {
  try {
    (void)exchange(command_head("SHUTDOWN") + "}", "SHUTDOWN", "", Clock::now() + kShutdownReplyWait);
  } catch (...) {
  }
}

Result<Value> PythonProcess::json_text_value(std::string_view text, std::string_view node_id) {
  auto doc = Doc::from_json(text);
  if (!doc.ok()) return VelaError::execution(std::string(node_id), std::string(kCannotConvert));
  // A document as it is, never read as a tensor, as the module keeps it.
  return Value::json(with_user_markers_pickled(std::move(doc).value()));
}

Result<Value> PythonProcess::response_to_value(const Doc& reply, std::optional<Value> raw_result,
                                               std::string_view node_id) {
  if (reply_ok(reply)) {
    if (raw_result) return std::move(*raw_result);
    // A success that carries no value this side reads is no empty value: the
    // filter returned something, and the call fails rather than lose it.
    if (const Doc* text = reply.get("json_text"); text != nullptr) {
      if (text->kind() == Doc::Kind::Str) return json_text_value(text->as_str(), node_id);
      return unreadable_reply(reply, node_id);
    }
    const Doc* result = reply.get("result");
    if (result == nullptr) return unreadable_reply(reply, node_id);
    return json_to_value(*result);
  }
  // Data a fit in batches cannot cut says so alone: no filter code failed.
  if (const Doc* unbatchable = reply.get("unbatchable"); unbatchable != nullptr &&
                                                          unbatchable->kind() == Doc::Kind::Bool &&
                                                          unbatchable->as_bool()) {
    return VelaError::other(text_member(reply, "error", "unknown error"));
  }
  // A return the module refuses in process fails as it does there, naming
  // the node.
  if (const Doc* refused = reply.get("refused"); refused != nullptr && refused->kind() == Doc::Kind::Bool &&
                                                  refused->as_bool()) {
    return VelaError::execution(text_member(reply, "node_id", ""), text_member(reply, "error", "unknown error"));
  }
  return VelaError::other("Python error: " + text_member(reply, "error", "unknown error") + "\n" +
                          text_member(reply, "traceback", ""));
}

Value PythonProcess::json_to_value(const Doc& doc) {
  if (doc.is_null()) return Value::empty();
  if (doc.kind() != Doc::Kind::Array || doc.as_array().empty()) return Value::json(doc);
  const Doc::Array& items = doc.as_array();
  const uint64_t n = items.size();
  std::vector<double> values;
  if (items[0].kind() != Doc::Kind::Array) {
    values.reserve(n);
    for (const Doc& d : items) {
      if (!d.is_number()) return Value::json(doc);
      values.push_back(d.number());
    }
    return Value::tensor(std::move(values), {n});
  }
  // Rows: every item an array of numbers, all as long as the first. Rows of
  // unequal length stay a document; they are never re-cut into a rectangle.
  const uint64_t m = items[0].as_array().size();
  values.reserve(n * m);
  for (const Doc& row : items) {
    if (row.kind() != Doc::Kind::Array || row.as_array().size() != m) return Value::json(doc);
    for (const Doc& d : row.as_array()) {
      if (!d.is_number()) return Value::json(doc);
      values.push_back(d.number());
    }
  }
  return Value::tensor(std::move(values), {n, m});
}

}  // namespace vela::worker
