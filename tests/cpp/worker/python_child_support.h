// Real cloudpickled filters for the child-process tests, made once per test
// program by the test interpreter (VELA_TEST_PYTHON, else the checkout's
// .venv, else python3 on the search path), which needs cloudpickle, numpy
// and scikit-learn; without them the tests are skipped with the reason.
#pragma once

#include <chrono>
#include <thread>

#include "hang_bound.h"
#include "source_dir.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "worker/command.h"
#include "worker/python_process.h"

namespace vela::worker::testing {

inline std::string test_python() {
  const char* e = std::getenv("VELA_TEST_PYTHON");
  if (e && *e) return e;
  const std::string venv = std::string(VELA_SOURCE_DIR) + "/.venv/bin/python";
  return ::access(venv.c_str(), X_OK) == 0 ? venv : "python3";
}

// Each filter is defined in __main__, so cloudpickle ships its class by value,
// as a driver ships a user's filter.
inline constexpr const char* kFilterScript = R"PY(
import json, math, os, pickle, sys, time
import cloudpickle
import numpy as np
from sklearn.preprocessing import StandardScaler


def describe(v):
    if isinstance(v, list):
        if v and isinstance(v[0], list):
            return "rows %dx%d" % (len(v), len(v[0]))
        return "list %d" % len(v)
    return type(v).__name__


class Identity:
    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return x


class Describe:
    def fit(self, x, y):
        return {"x": describe(x), "y": describe(y)}

    def forward(self, x, state):
        return {"x": describe(x), "state": describe(state)}


class Scaler:
    def fit(self, x, y):
        return {"model": StandardScaler().fit(np.asarray(x))}

    def forward(self, x, state):
        return state["model"].transform(np.asarray(x))


class MeanCenter:
    def fit(self, x, y):
        return {"mean": np.asarray(x).mean(axis=0), "rows": len(x)}

    def forward(self, x, state):
        return np.asarray(x) - state["mean"]


class Add:
    def __init__(self, k):
        self.k = k

    def fit(self, x, y):
        return {"k": self.k}

    def forward(self, x, state):
        return [[v + self.k for v in row] for row in x]


class Crash:
    def fit(self, x, y):
        os._exit(3)

    def forward(self, x, state):
        os._exit(3)


class CrashLeavingFork(Crash):
    """A Crash that first forks a process holding all it holds, the reply
    channel too, sleeping past every wait of the tests (they kill it); that
    one's number goes to the file that VELA_TEST_FORK_FILE names."""

    def forward(self, x, state):
        pid = os.fork()
        if pid == 0:
            time.sleep(1200)
            os._exit(0)
        with open(os.environ["VELA_TEST_FORK_FILE"], "w") as f:
            f.write(str(pid))
        os._exit(3)


class Fail:
    def fit(self, x, y):
        raise ValueError("bad labels")

    def forward(self, x, state):
        raise ValueError("bad input")


class FailOnFileName(Fail):
    def forward(self, x, state):
        # A file name of bytes that are not UTF-8: text with a lone surrogate.
        raise FileNotFoundError("no file caf\udce9")


class Printer:
    def fit(self, x, y):
        print("fit was here")
        return {"fitted": True}

    def forward(self, x, state):
        print("printed by the filter")
        sys.stdout.flush()
        os.write(1, b"written to fd 1\n")
        return x


class NonFinite:
    def fit(self, x, y):
        # The integer key is written by the json module, the rest may not be.
        return {"scale": math.nan, "bounds": [-math.inf, 2.0], 3: math.inf}

    def forward(self, x, state):
        return [1.0, math.nan, math.inf]


class Ragged:
    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[1.0, 2.0], [3.0], [4.0, 5.0, 6.0]]


class Pair:
    def fit(self, x, y):
        return (1, 2)

    def forward(self, x, state):
        return {"x": x, "state": state}


class Counter:
    def __init__(self):
        self.calls = 0

    def fit(self, x, y):
        self.calls += 1
        return {"calls": self.calls, "rows": len(x), "labels": None if y is None else len(y)}

    def forward(self, x, state):
        return x


class Tally:
    """Notes each fit in the file VELA_TEST_TALLY names; passes its input on."""

    def fit(self, x, y):
        with open(os.environ["VELA_TEST_TALLY"], "a") as f:
            f.write("fit\n")
        return {"rows": len(x)}

    def forward(self, x, state):
        return x


class WithStateDict(Identity):
    def state_dict(self):
        return {"w": 1}


class Slow(Identity):
    def forward(self, x, state):
        time.sleep(0.01)
        return x


class Floor:
    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [[math.floor(v) for v in row] for row in x]


class Halve:
    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return np.asarray(x) * 0.5


class Types:
    """The names of the types of the numbers it gets, in rows or not."""

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        flat = [v for row in x for v in row] if x and isinstance(x[0], list) else x
        return json.dumps(sorted({type(v).__name__ for v in flat}))


class Seen:
    """The first number of every chunk it got so far, in the order they came."""

    def __init__(self):
        self.seen = []

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self.seen.append(float(x[0][0]))
        return [list(self.seen)]


class ExitOn3(Identity):
    """Ends its process on a chunk that starts with 3."""

    def forward(self, x, state):
        if x[0][0] == 3:
            os._exit(3)
        return x


class LoneSurrogate(Identity):
    """Answers a chunk that starts with 2 with JSON text the reader refuses
    (a lone surrogate, not valid UTF-8)."""

    def forward(self, x, state):
        return "\ud800" if x[0][0] == 2 else x


class ImportsMinidom(Identity):
    def forward(self, x, state):
        import xml.dom.minidom  # noqa: F401
        return x


class MinidomLoaded(Identity):
    """Whether xml.dom.minidom was loaded before this filter ran."""

    def forward(self, x, state):
        import sys
        return [[1.0 if "xml.dom.minidom" in sys.modules else 0.0]]


class Inexact:
    """Results JSON would not carry exactly, chosen by the state's text."""

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        if state == "dict":
            return {"big": 2**64 + 1, "below": -(2**63) - 1, "u64": 2**64 - 1, "i64": -(2**63),
                    "f64": np.float64(0.5), "array": np.array([2**53 + 1]), "plain": [1, 2.5, "a", None],
                    "ints": [1, 2**70], "text": Text("t"), "surrogate": "caf\udce9",
                    "surrogate key": {"caf\udce9": 1}, "names": ["ok", "caf\udce9"]}
        if state == "numbers":
            return [[np.float32(0.5), np.int64(2**53 + 1), 2**64 + 1, True]]
        if state == "arrays":
            return [np.array([1, 2]), np.array([3.5, 4.0])]
        if state == "records":
            return {"records": [{"n": 2**70}, "label", None, np.int64(3)]}
        return b"ab"


class Text(str):
    pass


class Returns:
    """Returns the value its state names."""

    values = {"json list": "[1, 2]", "json text": '"x"', "json null": "null", "bools": [True, False],
              "ints": [[1, 2], [3, 4]], "tuple": (1.5, 2), "none": None, "texts": ["a"], "number": 3.5,
              "not json": "{", "nan text": "NaN", "set": {1.0}, "json beyond u64": '{"id": 18446744073709551616}',
              "json out of range": '{"f": 1e400}', "json minus zero": '{"z": -0}', "json 127 deep": "[" * 127 + "]" * 127,
              "json 128 deep": "[" * 128 + "]" * 128, "json lone surrogate": '"caf\udce9"',
              "json records": '[{"__pickle_b64__": "aGVsbG8="}, {"a": [{"__pickle_b64__": 1}]}]',
              "complex": [1 + 2j], "0-d array": np.array(2.5),
              "structured array": np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")])}

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self.values[state]


class Nap(Identity):
    """Sleeps as many seconds as its input's first number says."""

    def forward(self, x, state):
        time.sleep(x[0][0])
        return x


class NapIgnoringTerm(Nap):
    """A Nap that its process's SIGTERM does not end."""

    def forward(self, x, state):
        import signal
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        return Nap.forward(self, x, state)


made = {
    "inexact": Inexact(), "identity": Identity(), "describe": Describe(), "scaler": Scaler(), "mean_center": MeanCenter(),
    "add1": Add(1.0), "add10": Add(10.0), "crash": Crash(), "crash_leaving_fork": CrashLeavingFork(), "fail": Fail(), "fail_on_file_name": FailOnFileName(),
    "printer": Printer(), "non_finite": NonFinite(), "ragged": Ragged(), "pair": Pair(), "counter": Counter(), "tally": Tally(),
    "with_state_dict": WithStateDict(), "slow": Slow(), "floor": Floor(), "halve": Halve(), "types": Types(),
    "seen": Seen(), "exit_on_3": ExitOn3(), "lone_surrogate": LoneSurrogate(),
    "imports_minidom": ImportsMinidom(), "minidom_loaded": MinidomLoaded(), "nap": Nap(),
    "nap_ignoring_term": NapIgnoringTerm(), "returns": Returns(),
}
for name, obj in made.items():
    print(name, cloudpickle.dumps(obj).hex())
print("dict_object", pickle.dumps({"k": 1}).hex())
)PY";

// Reads two hex digits at a time, base 16, into one byte; "0aff" gives {0x0a, 0xff}. Because the
// loop needs i + 1 < size, an odd trailing digit is dropped.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// name -> pickled bytes; empty with `why` set when the interpreter cannot make them.
struct Pickles {
  // Keyed by the first word of each output line; the value is the decoded hex that follows it.
  std::map<std::string, std::vector<uint8_t>> bytes;
  // Empty when the script ran; otherwise the reason that VELA_REQUIRE_PYTHON_FILTERS prints when
  // it skips.
  std::string why;

  // at() throws std::out_of_range for a name the script did not print, instead of adding an empty
  // entry the way a map's operator[] would.
  const std::vector<uint8_t>& operator[](const std::string& name) const { return bytes.at(name); }
};

inline const Pickles& pickles() {
  // The function-local static runs the script once per test program, on the first call, with
  // initialisation done once even if threads race. Every later call returns the same result,
  // failure included.
  static const Pickles made = [] {
    Pickles p;
    const std::string py = test_python();
    // The script is passed with -c, and the run is bounded by kHang so a stuck interpreter cannot
    // stall the tests.
    auto out = run(Command{{py, "-c", kFilterScript}, {}, {}}, vela::testing_support::kHang);
    // A failure to run and a non-zero exit both leave the map empty. The reason carries either the
    // run error or the child's err output.
    if (!out.ok() || !out.value().success()) {
      p.why = "the test filters could not be pickled with " + py + ": " +
              (out.ok() ? out.value().err : out.error());
      return p;
    }
    const std::string& text = out.value().out;
    // Walks stdout line by line. If the last line has no line feed, end falls back to the text's
    // size, so it is still taken.
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const size_t sp = line.find(' ');
      // A line without a space is skipped, and a repeated name keeps its last value. The last line
      // holds the object made with plain pickle.
      if (sp != std::string::npos) p.bytes[line.substr(0, sp)] = from_hex(line.substr(sp + 1));
      pos = end + 1;
    }
    return p;
  }();
  return made;
}

// Skips the calling test with the reason. It must come before start or operator[], which would
// otherwise throw on the empty map. The do-while(0) makes the macro one statement that takes a
// semicolon.
#define VELA_REQUIRE_PYTHON_FILTERS()                                      \
  do {                                                                     \
    if (!::vela::worker::testing::pickles().why.empty())                   \
      GTEST_SKIP() << ::vela::worker::testing::pickles().why;              \
  } while (0)

// Starts a child holding the named filters, each loaded under its own name.
inline std::unique_ptr<PythonProcess> start(const std::vector<std::string>& names, bool trainable = true,
                                            const std::string& python = test_python()) {
  std::vector<FilterLoad> loads;
  // Every named filter gets the same trainable flag, and an unknown name throws from
  // Pickles::operator[].
  for (const auto& n : names) loads.push_back({n, pickles()[n], trainable});
  auto p = PythonProcess::spawn(python, loads);
  // A failed spawn becomes a non-fatal test failure showing the error's display text, and nullptr
  // is returned, so callers must check it before use.
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
  return p.ok() ? std::move(p).value() : nullptr;
}

inline core::Value rows(std::vector<double> values, uint64_t n, uint64_t m) {
  // Wraps values as a tensor of shape {n, m}; rows({1, 2, 3, 4}, 2, 2) is 2 by 2.
  return core::Value::tensor(std::move(values), {n, m});
}

// Whether the process `pid` has been reaped (it is gone, not a zombie of ours).
inline bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether `pid` is reaped within a few seconds: a worker ends the children of
// replaced filters on a thread of its own.
inline bool reaped_soon(pid_t pid) {
  // Polls every 10 ms until the process is reaped or kHang has passed, so a slow reaper fails the
  // check instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + vela::testing_support::kHang;
  while (!reaped(pid)) {
    // The deadline is checked before each sleep, so at most one 10 ms pause runs past it.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vela::worker::testing
