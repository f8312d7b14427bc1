/*
 * Tests for the logging front end. set_sink installs a sink with a level, and VELA_LOG and Span
 * reach the sink only when it is set and enabled for that level and target; otherwise the message
 * expression is never evaluated. LineSink turns each event into one timestamped text line for a
 * callback or a file descriptor. Long parts are cut with a length mark, and on a full pipe lines
 * are dropped and later reported in a count. parse_level maps level names, including "off", to
 * levels.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "hang_bound.h"

namespace vela::core::log {
namespace {

// Records each event, span entry and span exit as a plain string. It accepts only targets starting
// with "vela" (rfind at position 0 is a prefix test) and levels not past Info in the enum's order,
// so Error and Info pass and Debug does not.
class Capture : public Sink {
 public:
  bool enabled(Level level, std::string_view target) const override {
    return level <= Level::Info && target.rfind("vela", 0) == 0;
  }
  void event(const Event& e) override {
    // event takes the lock, so events arriving together append whole strings one at a time.
    std::lock_guard<std::mutex> lk(mu);
    std::string line = std::string(e.target) + " " + e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  void enter_span(Level, std::string_view name, const std::vector<LogField>& fields) override {
    // Only the first field's value is kept, so a span with node_id=b records "enter execute_node
    // b".
    lines.push_back("enter " + std::string(name) + (fields.empty() ? "" : " " + fields[0].value));
  }
  void exit_span(Level, std::string_view name) override { lines.push_back("exit " + std::string(name)); }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Log, NoSinkFormatsNothing) {
  // With no sink installed, VELA_LOG must not evaluate its message argument, so formatted stays 0.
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
  // The sink is set at Debug, but Capture itself refuses Debug. Of the three calls, only the Info
  // one reaches msg(): the Debug call fails the level test and "other" fails the target test, so
  // formatted ends at 1.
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
    // The span emits enter when it is built and exit when it is destroyed at the closing brace,
    // giving the last two recorded lines.
    Span span(Level::Info, "vela::runtime::executor", "execute_node", {{"node_id", "b"}});
  }
  // The sink is cleared before its lines are read, so no further event can reach it.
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
  // The callback gets each finished line, newline included. The mutex keeps appends whole if lines
  // arrive from several threads.
  auto sink = std::make_shared<LineSink>(Level::Info, [&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(line);
  });
  set_sink(sink, Level::Info);
  {
    Span span(Level::Info, "vela::worker::worker", "execute_plan", {{"plan_id", "p1"}, {"mode", "Fit { y: None }"}});
    // This checks escaping: the embedded newline becomes a literal backslash-n, the empty field
    // prints as "", and the span value with spaces is quoted. The open span's name and fields
    // prefix the message.
    VELA_LOG(Warn, "vela::worker::worker", "pip install failed:\nERROR: no match", {{"error", ""}, {"n", "2"}});
  }
  VELA_LOG(Info, "vela::worker::server", "Worker listening", {});
  // Debug is below the sink's Info level, so only two lines are written.
  VELA_LOG(Debug, "vela::worker::server", "too verbose", {});
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // 2026-03-05T07:08:09.123Z, the fraction's length varying.
  for (const std::string& line : lines) {
    // The only newline in a line is its last byte, because the newline inside the message was
    // escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The timestamp runs to at least 19 characters before "Z ", with '-' at index 4 and 'T' at
    // index 10.
    ASSERT_GT(line.find("Z "), 18u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
  }
  // The text after "Z " starts with a space, then the level and the target followed by a colon.
  EXPECT_EQ(lines[0].substr(lines[0].find("Z ") + 2),
            " WARN vela::worker::worker: execute_plan{plan_id=p1 mode=\"Fit { y: None }\"}: "
            "pip install failed:\\nERROR: no match error=\"\" n=2\n");
  EXPECT_EQ(lines[1].substr(lines[1].find("Z ") + 2), " INFO vela::worker::server: Worker listening\n");
}

// A message or field is cut at the limit, never inside a UTF-8 sequence,
// with a mark giving the length it had; short ones are left whole.
TEST(Log, LineSinkCutsLongPartsWithAMark) {
  std::vector<std::string> lines;
  auto sink = std::make_shared<LineSink>(Level::Info, [&](std::string_view line) { lines.emplace_back(line); });
  // kPartLimit is the byte limit applied separately to the message and to each field and span
  // value.
  const size_t limit = LineSink::kPartLimit;
  // This is 5000 bytes over the limit, so the mark reads limit+5000.
  const std::string digits(limit + 5000, '7');
  // An e-acute whose two bytes straddle the limit.
  const std::string straddling = std::string(limit - 1, 'a') + "\xc3\xa9" + "tail";
  // The leading "a b " forces quoting. The kept limit bytes are "a b " plus limit-4 q's, the
  // closing quote follows them, and the mark comes after the quote.
  const std::string quoted = "a b " + std::string(limit, 'q');
  set_sink(sink, Level::Info);
  {
    Span span(Level::Info, "vela::t", "execute_plan", {{"mode", digits}});
    VELA_LOG(Info, "vela::t", digits, {{"labels", digits}, {"text", straddling}, {"spaced", quoted}, {"n", "2"}});
  }
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The mark is an ellipsis followed by the part's original length in bytes.
  const std::string mark = "\u2026[cut from " + std::to_string(digits.size()) + " bytes]";
  const std::string kept(limit, '7');
  EXPECT_NE(line.find("execute_plan{mode=" + kept + mark + "}: " + kept + mark + " labels=" + kept + mark + " "),
            std::string::npos);
  EXPECT_NE(line.find(" text=" + std::string(limit - 1, 'a') + "\u2026[cut from " +
                      std::to_string(straddling.size()) + " bytes] "), std::string::npos);
  EXPECT_NE(line.find(" spaced=\"a b " + std::string(limit - 4, 'q') + "\"\u2026[cut from " +
                      std::to_string(quoted.size()) + " bytes] n=2\n"), std::string::npos);
  // No run of limit+1 sevens appears, so every copy of digits was cut.
  EXPECT_EQ(line.find(digits.substr(0, limit + 1)), std::string::npos);
  // Six parts, each at most about limit bytes plus its mark, bound the line's total size.
  EXPECT_LT(line.size(), 6 * (limit + 100));
}

// Lines written to a pipe nobody reads: the writer never waits; what finds
// no room is dropped, and once there is room a line says how many were. A
// line longer than the pipe holds goes in parts, finished before any other.
TEST(Log, LineSinkOnAFullPipeDropsAndCounts) {
  int fds[2];
  // A 4096-byte pipe fills after a few dozen short lines, so the writer soon meets a full pipe.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int reader = fds[0];
  std::string got;
  // poll with a zero timeout reads only what is already there, so drain never blocks the test.
  auto drain = [&] {
    char buf[65536];
    for (pollfd pfd{reader, POLLIN, 0}; ::poll(&pfd, 1, 0) == 1;) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  auto sink = std::make_shared<LineSink>(Level::Info, fds[1]);
  set_sink(sink, Level::Info);
  size_t logged = 0;

  constexpr int kShort = 500;
  // 500 lines of over 60 bytes each are far more than 4096 bytes, and no one reads while they are
  // written.
  auto short_lines = std::async(std::launch::async, [] {
    for (int i = 0; i < kShort; ++i) VELA_LOG(Info, "vela::t", "short " + std::to_string(i), {{"pad", std::string(60, 'p')}});
  });
  // If the writer is still running after kHang, it must have blocked on the pipe.
  const bool waited = short_lines.wait_for(vela::testing_support::kHang) != std::future_status::ready;
  while (short_lines.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) drain();  // ends the test
  EXPECT_FALSE(waited) << "the writer waited for the reader";
  logged += kShort;

  // Three parts cut at the limit: more than the pipe holds.
  const std::string big(3 * LineSink::kPartLimit, 'L');
  drain();
  // The message and both fields are each cut to the limit, making one line of about three times
  // kPartLimit. That exceeds the pipe's size, so it must go out in parts without other lines mixed
  // in.
  VELA_LOG(Info, "vela::t", big, {{"a", big}, {"b", big}});
  ++logged;
  // Draining after each line frees room, so the pending drop count can be reported.
  for (int i = 0; i < 10; ++i, ++logged) {
    VELA_LOG(Info, "vela::t", "next " + std::to_string(i), {});
    drain();
  }
  VELA_LOG(Info, "vela::t", "end", {});
  ++logged;
  drain();
  // The sink is released before the write end is closed, so it can no longer write to a closed
  // descriptor.
  set_sink(nullptr);
  sink.reset();
  ::close(fds[1]);
  ::close(reader);

  // Whole lines only, each with its time; every line logged is either
  // there or counted in a later line.
  size_t written = 0, short_written = 0, dropped = 0, notes = 0;
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    const size_t nl = got.find('\n', at);
    // The last byte read must end a line; a partly written line fails here.
    ASSERT_NE(nl, std::string::npos) << "a line left unfinished";
    const std::string line = got.substr(at, nl - at);
    at = nl + 1;
    ASSERT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T' && line.find("Z ") < 32) << line.substr(0, 80);
    const std::string note = " WARN vela::core::log: ";
    // A drop note carries the number of lines dropped right after the prefix; stoul reads it.
    if (const size_t n = line.find(note); n != std::string::npos) {
      ++notes;
      dropped += std::stoul(line.substr(n + note.size()));
      EXPECT_THAT(line, ::testing::EndsWith(" dropped: the log's reader did not keep up"));
    } else {
      ++written;
      short_written += line.find(": short ") != std::string::npos;
    }
    lines.push_back(line);
  }
  // Every logged line is either present or counted as dropped by a note.
  EXPECT_EQ(written + dropped, logged);
  EXPECT_GE(notes, 1u);
  // Fewer than 500 short lines arrived, showing that dropping really happened.
  EXPECT_LT(short_written, static_cast<size_t>(kShort));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" INFO vela::t: end"));
  const std::string cut = "\u2026[cut from " + std::to_string(big.size()) + " bytes]";
  const std::string part(LineSink::kPartLimit, 'L');
  // The big line arrives exactly once, whole, with each of its three parts cut and marked.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
              return l.ends_with(" INFO vela::t: " + part + cut + " a=" + part + cut + " b=" + part + cut);
            }), 1);
}

// The result is a nested optional: the outer one is empty for an unknown name, and the inner one
// is empty for "off". Case and surrounding spaces are ignored.
TEST(Log, LevelsByName) {
  using Parsed = std::optional<std::optional<Level>>;
  EXPECT_EQ(parse_level("warn"), Parsed(Level::Warn));
  EXPECT_EQ(parse_level(" DEBUG "), Parsed(Level::Debug));
  EXPECT_EQ(parse_level("off"), Parsed(std::optional<Level>()));
  EXPECT_EQ(parse_level("verbose"), Parsed());
}

}  // namespace
}  // namespace vela::core::log
