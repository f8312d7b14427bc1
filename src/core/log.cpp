#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/datetime.h"
#include "core/text.h"

namespace vela::core::log {
namespace detail {
std::atomic<int> g_max_level{0};
}  // namespace detail

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_sink;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
  detail::g_max_level.store(g_sink ? static_cast<int>(max_level) : 0, std::memory_order_relaxed);
}

namespace detail {
bool enabled_slow(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<LogField> fields) {
  auto s = current();
  if (!s) return;
  s->event(Event{level, target, std::move(message), std::move(fields)});
}
}  // namespace detail

std::optional<std::optional<Level>> parse_level(std::string_view text) {
  const std::string t = text::to_lower(text::trim_white_space(text));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (t == name) return std::optional<Level>(level);
  }
  if (t == "off") return std::optional<Level>();
  return std::nullopt;
}

namespace {

// The spans entered on this thread, as written before a message.
thread_local std::vector<std::string> t_spans;

// Text without line breaks or other control characters: those are written
// escaped, as in a quoted string.
void append_escaped(std::string& out, std::string_view s) {
  std::string quoted = text::debug_str(s);
  out.append(quoted, 1, quoted.size() - 2);
}

void append_field(std::string& out, const LogField& f) {
  out += f.name;
  out += '=';
  const bool quote = f.value.empty() || f.value.find_first_of(" \t\"=") != std::string::npos;
  if (quote) {
    text::append_debug_str(out, f.value);
  } else {
    append_escaped(out, f.value);
  }
}

void write_stderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

LineSink::LineSink(Level max_level, Writer writer)
    : max_level_(max_level), writer_(writer ? std::move(writer) : Writer(write_stderr)) {}

bool LineSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void LineSink::event(const Event& e) {
  static constexpr std::string_view kLevels[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::string line;
  write_rfc3339(line, UtcTime::now());
  line += ' ';
  line += kLevels[static_cast<size_t>(e.level)];
  line += ' ';
  line += e.target;
  line += ": ";
  for (const std::string& span : t_spans) {
    line += span;
    line += ": ";
  }
  append_escaped(line, e.message);
  for (const LogField& f : e.fields) {
    line += ' ';
    append_field(line, f);
  }
  line += '\n';
  writer_(line);
}

void LineSink::enter_span(Level, std::string_view name, const std::vector<LogField>& fields) {
  std::string span(name);
  if (!fields.empty()) {
    span += '{';
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) span += ' ';
      append_field(span, fields[i]);
    }
    span += '}';
  }
  t_spans.push_back(std::move(span));
}

void LineSink::exit_span(Level, std::string_view) {
  if (!t_spans.empty()) t_spans.pop_back();
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<LogField> fields)
    : level_(level), name_(name) {
  if (!enabled(level, target)) return;
  sink_ = current();
  if (sink_) sink_->enter_span(level, name, fields);
}

Span::~Span() {
  if (sink_) sink_->exit_span(level_, name_);
}

}  // namespace vela::core::log
