#include "core/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// At most LineSink::kPartLimit bytes of `s`, not splitting a UTF-8 sequence.
std::string_view part_of(std::string_view s) { return text::utf8_prefix(s, LineSink::kPartLimit); }

// Text without line breaks or other control characters: those are written
// escaped, as in a quoted string.
void append_escaped(std::string& out, std::string_view s) {
  const std::string_view part = part_of(s);
  std::string quoted = text::debug_str(part);
  out.append(quoted, 1, quoted.size() - 2);
  text::append_cut_mark(out, s, part);
}

void append_field(std::string& out, const LogField& f) {
  out += f.name;
  out += '=';
  const std::string_view part = part_of(f.value);
  const bool quote = part.empty() || part.find_first_of(" \t\"=") != std::string_view::npos;
  if (quote) {
    text::append_debug_str(out, part);
    text::append_cut_mark(out, f.value, part);
  } else {
    append_escaped(out, f.value);
  }
}

// "2026-03-05T07:08:09.123Z  INFO vela::x: ", the start of every line.
void append_head(std::string& line, Level level, std::string_view target) {
  static constexpr std::string_view kLevels[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  write_rfc3339(line, UtcTime::now());
  line += ' ';
  line += kLevels[static_cast<size_t>(level)];
  line += ' ';
  line += target;
  line += ": ";
}

}  // namespace

// A descriptor written without ever waiting for its reader. A pipe is
// written through a description of our own, opened non-blocking: the
// descriptor itself is shared with child processes, which must keep
// blocking writes. A socket is sent to without waiting; anything else (a
// file, a terminal) is written as it is.
class LineSink::Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      how_ = How::Send;
    } else if (S_ISFIFO(st.st_mode)) {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (own >= 0) {
        fd_ = own;
        how_ = How::Own;
      } else {
        how_ = How::Polled;  // no /proc: a write waits for room only if another writer took it first
      }
    }
  }

  ~Descriptor() {
    std::lock_guard<std::mutex> lk(mu_);
    write_pending();
    if (how_ == How::Own) ::close(fd_);
  }

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  void write(std::string_view line) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!write_pending()) {
      ++dropped_;
      return;
    }
    std::string out;
    if (dropped_ > 0) {
      append_head(out, Level::Warn, "vela::core::log");
      text::append_u64(out, dropped_);
      out += dropped_ == 1 ? " log line dropped" : " log lines dropped";
      out += ": the log's reader did not keep up\n";
    }
    out += line;
    const size_t done = write_some(out);
    if (done == 0) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
    if (done < out.size()) pending_ = out.substr(done);
  }

 private:
  enum class How : uint8_t { Plain, Own, Send, Polled };

  // The bytes of `s` written before the reader ran out of room (or failed).
  size_t write_some(std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
      const char* p = s.data() + done;
      size_t n = s.size() - done;
      ssize_t got = -1;
      switch (how_) {
        case How::Plain:
        case How::Own: got = ::write(fd_, p, n); break;
        case How::Send: got = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL); break;
        case How::Polled: {
          pollfd pfd{fd_, POLLOUT, 0};
          if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) return done;
          got = ::write(fd_, p, std::min<size_t>(n, PIPE_BUF));
          break;
        }
      }
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return done;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  // Finishes the line cut short earlier; false while it cannot.
  bool write_pending() {
    if (pending_.empty()) return true;
    pending_.erase(0, write_some(pending_));
    return pending_.empty();
  }

  std::mutex mu_;
  int fd_;
  How how_ = How::Plain;
  std::string pending_;
  uint64_t dropped_ = 0;
};

LineSink::LineSink(Level max_level, Writer writer) : max_level_(max_level), writer_(std::move(writer)) {}

LineSink::LineSink(Level max_level, int fd) : max_level_(max_level), descriptor_(std::make_unique<Descriptor>(fd)) {}

LineSink::~LineSink() = default;

bool LineSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void LineSink::event(const Event& e) {
  std::string line;
  append_head(line, e.level, e.target);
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
  if (descriptor_) {
    descriptor_->write(line);
  } else if (writer_) {
    writer_(line);
  }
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
