// Levelled, structured log events with a target, a message and named fields.
// Nothing is installed by default: without a sink, an event costs one atomic
// load and its message and fields are never formatted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::core::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct LogField {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<LogField> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& e) = 0;
  virtual void enter_span(Level, std::string_view /*name*/, const std::vector<LogField>& /*fields*/) {}
  virtual void exit_span(Level, std::string_view /*name*/) {}
};

// Installs (or removes, with nullptr) the process-wide sink; `max_level` is
// the most verbose level it wants.
void set_sink(std::shared_ptr<Sink> sink, Level max_level = Level::Trace);

// "error", "warn", "info", "debug" or "trace" in any case; "off" is no level
// at all (nullopt inside). Anything else: nullopt.
std::optional<std::optional<Level>> parse_level(std::string_view text);

// Writes one line per event: the UTC time (RFC 3339), the level, the target,
// the spans entered on the event's thread ("name{field=value}"), the message
// and the fields, e.g.
//   2026-03-05T07:08:09.123Z  INFO vela::worker::worker: execute_plan{plan_id=p1}: Plan received field=value
// Control characters in the message and fields are escaped, so an event is
// always one line; a message or field longer than kPartLimit bytes is cut
// there and marked "…[cut from N bytes]". Thread-safe.
class LineSink : public Sink {
 public:
  static constexpr size_t kPartLimit = 4096;

  using Writer = std::function<void(std::string_view line)>;
  // Lines go to `writer`, each in one call.
  LineSink(Level max_level, Writer writer);
  // Lines go to the descriptor `fd` (standard error by default), which stays
  // the caller's. A line is never waited for: what the reader has no room
  // for is dropped and counted, and the next line written is preceded by
  // one that says how many were dropped. A line cut short by a full pipe is
  // finished before anything else is written to it.
  explicit LineSink(Level max_level, int fd = 2);
  ~LineSink() override;
  bool enabled(Level level, std::string_view target) const override;
  void event(const Event& e) override;
  void enter_span(Level level, std::string_view name, const std::vector<LogField>& fields) override;
  void exit_span(Level level, std::string_view name) override;

 private:
  class Descriptor;
  Level max_level_;
  Writer writer_;
  std::unique_ptr<Descriptor> descriptor_;
};

namespace detail {
extern std::atomic<int> g_max_level;  // 0: no sink
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<LogField> fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  int max = detail::g_max_level.load(std::memory_order_relaxed);
  if (max == 0 || static_cast<int>(level) > max) return false;
  return detail::enabled_slow(level, target);
}

// A span for the duration of a scope (e.g. "execute_node" with its node id).
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<LogField> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  Level level_;
  std::string_view name_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vela::core::log

// VELA_LOG(Info, "vela::runtime::executor", "node done", {{"node_id", id}});
// The message and field expressions are evaluated only when a sink wants it.
#define VELA_LOG(LEVEL, TARGET, MESSAGE, ...)                                                   \
  do {                                                                                          \
    if (::vela::core::log::enabled(::vela::core::log::Level::LEVEL, TARGET))                    \
      ::vela::core::log::detail::emit(::vela::core::log::Level::LEVEL, TARGET, MESSAGE,         \
                                      std::vector<::vela::core::log::LogField> __VA_ARGS__);    \
  } while (0)
