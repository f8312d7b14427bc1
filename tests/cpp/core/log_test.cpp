#include "core/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vela::core::log {
namespace {

class Capture : public Sink {
 public:
  bool enabled(Level level, std::string_view target) const override {
    return level <= Level::Info && target.rfind("vela", 0) == 0;
  }
  void event(const Event& e) override {
    std::lock_guard<std::mutex> lk(mu);
    std::string line = std::string(e.target) + " " + e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  void enter_span(Level, std::string_view name, const std::vector<LogField>& fields) override {
    lines.push_back("enter " + std::string(name) + (fields.empty() ? "" : " " + fields[0].value));
  }
  void exit_span(Level, std::string_view name) override { lines.push_back("exit " + std::string(name)); }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Log, NoSinkFormatsNothing) {
  set_sink(nullptr);
  int formatted = 0;
  auto msg = [&] {
    ++formatted;
    return std::string("m");
  };
  VELA_LOG(Error, "vela::x", msg(), {});
  EXPECT_EQ(formatted, 0);
}

TEST(Log, SinkFiltersByLevelAndTarget) {
  auto sink = std::make_shared<Capture>();
  set_sink(sink, Level::Debug);
  int formatted = 0;
  auto msg = [&](const char* m) {
    ++formatted;
    return std::string(m);
  };
  VELA_LOG(Info, "vela::runtime::executor", msg("node done"), {{"node_id", "a"}, {"duration_ms", "3"}});
  VELA_LOG(Debug, "vela::runtime::executor", msg("too verbose for the sink"), {});
  VELA_LOG(Error, "other", msg("foreign target"), {});
  {
    Span span(Level::Info, "vela::runtime::executor", "execute_node", {{"node_id", "b"}});
  }
  set_sink(nullptr);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"vela::runtime::executor node done node_id=a duration_ms=3",
                                                   "enter execute_node b", "exit execute_node"}));
}

}  // namespace
}  // namespace vela::core::log
