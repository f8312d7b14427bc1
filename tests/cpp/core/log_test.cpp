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

// The worker's log on standard error: one line per event, whatever the
// message holds, with time, level, target, spans, message and fields.
TEST(Log, LineSinkWritesOneLinePerEvent) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = std::make_shared<LineSink>(Level::Info, [&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(line);
  });
  set_sink(sink, Level::Info);
  {
    Span span(Level::Info, "vela::worker::worker", "execute_plan", {{"plan_id", "p1"}, {"mode", "Fit { y: None }"}});
    VELA_LOG(Warn, "vela::worker::worker", "pip install failed:\nERROR: no match", {{"error", ""}, {"n", "2"}});
  }
  VELA_LOG(Info, "vela::worker::server", "Worker listening", {});
  VELA_LOG(Debug, "vela::worker::server", "too verbose", {});
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // 2026-03-05T07:08:09.123Z, the fraction's length varying.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    ASSERT_GT(line.find("Z "), 18u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
  }
  EXPECT_EQ(lines[0].substr(lines[0].find("Z ") + 2),
            " WARN vela::worker::worker: execute_plan{plan_id=p1 mode=\"Fit { y: None }\"}: "
            "pip install failed:\\nERROR: no match error=\"\" n=2\n");
  EXPECT_EQ(lines[1].substr(lines[1].find("Z ") + 2), " INFO vela::worker::server: Worker listening\n");
}

TEST(Log, LevelsByName) {
  using Parsed = std::optional<std::optional<Level>>;
  EXPECT_EQ(parse_level("warn"), Parsed(Level::Warn));
  EXPECT_EQ(parse_level(" DEBUG "), Parsed(Level::Debug));
  EXPECT_EQ(parse_level("off"), Parsed(std::optional<Level>()));
  EXPECT_EQ(parse_level("verbose"), Parsed());
}

}  // namespace
}  // namespace vela::core::log
