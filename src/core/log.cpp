#include "core/log.h"

#include <mutex>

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
