#include "worker/python_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "core/log.h"
#include "protocol/wire.h"

#include "hang_bound.h"
#include "python_child_support.h"
#include "tool_support.h"

namespace vela::worker {
namespace {

using core::Doc;
using core::Value;
using testing::pickles;
using testing::rows;
using testing::start;
using testing::test_python;

Doc doc(std::string_view json) { return Doc::from_json(json).value(); }

// A tensor holding exactly these numbers (NaN equal to NaN) in this shape.
void expect_tensor(const Value& v, const std::vector<double>& values, const std::vector<uint64_t>& shape) {
  ASSERT_EQ(v.kind(), Value::Kind::Tensor) << v.debug();
  EXPECT_EQ(v.shape(), shape);
  ASSERT_EQ(v.values().size(), values.size());
  EXPECT_EQ(std::memcmp(v.values().data(), values.data(), values.size() * sizeof(double)), 0) << v.debug();
}

// ---------------------------------------------------------------- replies

TEST(JsonToValue, ReadsTensorsOnlyFromNumbersInFullRows) {
  struct Case {
    const char* json;
    Value expected;
  };
  const Case cases[] = {
      {"null", Value::empty()},
      {"[1,2.5,-3]", Value::tensor({1, 2.5, -3}, {3})},
      {"[[1,2],[3,4]]", rows({1, 2, 3, 4}, 2, 2)},
      {"[[]]", Value::tensor({}, {1, 0})},
      {"[]", Value::json(doc("[]"))},
      {"[true]", Value::json(doc("[true]"))},
      {"[1,null]", Value::json(doc("[1,null]"))},
      {"[[1,2],[3]]", Value::json(doc("[[1,2],[3]]"))},
      // As many numbers as a 3 x 2 rectangle holds, in rows of unequal
      // length: a document, never a re-cut tensor.
      {"[[1,2],[3],[4,5,6]]", Value::json(doc("[[1,2],[3],[4,5,6]]"))},
      {"[[1,2],[3,4,5,6],\"x\"]", Value::json(doc("[[1,2],[3,4,5,6],\"x\"]"))},
      {"[[1,\"a\"],[2,\"b\"]]", Value::json(doc("[[1,\"a\"],[2,\"b\"]]"))},
      {"{\"__pickle_b64__\":\"gAQ=\"}", Value::json(doc("{\"__pickle_b64__\":\"gAQ=\"}"))},
      {"\"text\"", Value::json(Doc::str("text"))},
      {"7", Value::json(Doc::u64(7))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PythonProcess::json_to_value(doc(c.json)), c.expected) << c.json;
  }
}

TEST(ResponseToValue, OnlyBooleanTrueIsSuccess) {
  using Kind = core::VelaError::Kind;
  struct Case {
    const char* reply;
    std::optional<Value> value;  // absent: an error
    const char* error;
    Kind kind = Kind::Other;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":[1,2]})", Value::tensor({1, 2}, {2}), ""},
      {R"({"ok":true,"result":null})", Value::empty(), ""},
      // A success without a value it reads is no empty value.
      {R"({"ok":true})", std::nullopt,
       "execution error at node `f`: the worker's Python process sent a reply it cannot read: {\"ok\":true}",
       Kind::Execution},
      {R"({"ok":1,"result":[1]})", std::nullopt, "Python error: unknown error\n"},
      {R"({"ok":"true","error":"e"})", std::nullopt, "Python error: e\n"},
      {R"({"ok":false,"error":"boom","traceback":"Traceback ..."})", std::nullopt, "Python error: boom\nTraceback ..."},
      {R"([])", std::nullopt, "Python error: unknown error\n"},
  };
  for (const Case& c : cases) {
    auto r = PythonProcess::response_to_value(doc(c.reply), std::nullopt, "f");
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.reply;
      EXPECT_EQ(r.value(), *c.value) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error().display(), c.error) << c.reply;
      EXPECT_EQ(r.error().kind(), c.kind) << c.reply;
    }
  }
}

// ---------------------------------------------------------------- start

TEST(PythonProcessSpawn, ReportsWhyTheChildDidNotStart) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto missing = PythonProcess::spawn("/nonexistent/python3", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "failed to spawn python: No such file or directory");

  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 'k', 'l', 'e'};
  const FilterLoad bad[] = {{"f", junk, true}};
  auto load = PythonProcess::spawn(test_python(), bad);
  ASSERT_FALSE(load.ok());
  EXPECT_TRUE(load.error().display().starts_with("LOAD failed: ")) << load.error().display();

  // A program that ends without answering.
  auto mute = PythonProcess::spawn("true", {});
  ASSERT_FALSE(mute.ok());
  const std::string text = mute.error().display();
  EXPECT_TRUE(text == "python process closed stdout (crashed?)" || text.starts_with("write to python stdin: "))
      << text;
}

TEST(PythonProcessSpawn, LoadsFiltersInOrderAndAnEmptyListWorks) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto empty = PythonProcess::spawn(test_python(), {});
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  auto unknown = empty.value()->forward("nope", Value::empty(), Value::empty());
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().display().starts_with("Python error: 'nope'\nTraceback")) << unknown.error().display();

  auto p = start({"identity", "describe"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filter_ids(), (std::vector<std::string>{"identity", "describe"}));
}

// A descriptor the worker leaves inheritable is not held by the child: the
// other end of such a pipe sees its end as soon as the worker closes it.
TEST(PythonProcessSpawn, ChildKeepsNoInheritedDescriptor) {
  VELA_REQUIRE_PYTHON_FILTERS();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto p = start({"identity"});
  ::close(fds[1]);
  pollfd pfd{fds[0], POLLIN, 0};
  const int ready = ::poll(&pfd, 1, std::chrono::milliseconds(vela::testing_support::kHang).count());
  char c;
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(ready == 1 ? ::read(fds[0], &c, 1) : -1, 0);
  ::close(fds[0]);
  ASSERT_TRUE(p);
}

// ---------------------------------------------------------------- what a filter sees

// The child hands a filter what the module hands it in process: a 2-D
// tensor as a list of rows, any other tensor as a flat list, Empty as None.
TEST(PythonProcessValues, FilterSeesTheSameInputAsInProcess) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"describe", "identity"});
  ASSERT_TRUE(p);
  struct Case {
    Value input;
    Value state;
    const char* seen;
  };
  const Case cases[] = {
      {rows({1, 2, 3, 4, 5, 6}, 2, 3), Value::empty(), R"({"state":"NoneType","x":"rows 2x3"})"},
      {Value::tensor({1, 2, 3}, {3}), Value::json(doc(R"({"a":1})")), R"({"state":"dict","x":"list 3"})"},
      {Value::tensor({}, {0, 0}), Value::bytes({1, 2}), R"({"state":"bytes","x":"list 0"})"},
      {Value::json(doc("[1,\"a\"]")), Value::object(pickles()["dict_object"]), R"({"state":"dict","x":"list 2"})"},
  };
  for (const Case& c : cases) {
    auto out = p->forward("describe", c.input, c.state);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out.value(), Value::json(doc(c.seen))) << c.input.debug();
  }
  // A tensor comes back with its shape.
  const Value m = rows({1, 2, 3, 4, 5, 6}, 3, 2);
  auto same = p->forward("identity", m, Value::empty());
  ASSERT_TRUE(same.ok()) << same.error().display();
  EXPECT_EQ(same.value(), m);

  auto fitted = p->fit("describe", m, std::nullopt);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  EXPECT_EQ(fitted.value(), Value::json(doc(R"({"x":"rows 3x2","y":"NoneType"})")));
  fitted = p->fit("describe", m, Value::tensor({0, 1, 0}, {3}));
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  EXPECT_EQ(fitted.value(), Value::json(doc(R"({"x":"rows 3x2","y":"list 3"})")));
}

// States that JSON cannot hold (a scikit-learn estimator, numpy arrays, each
// in a dict) travel pickled and reach the filter again as the objects they
// were.
TEST(PythonProcessValues, PickledStatesComeBackAsObjects) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"scaler", "mean_center"});
  ASSERT_TRUE(p);
  const Value x = rows({1, 10, 3, 30}, 2, 2);

  auto scaler = p->fit("scaler", x, std::nullopt);
  ASSERT_TRUE(scaler.ok()) << scaler.error().display();
  ASSERT_EQ(scaler.value().kind(), Value::Kind::Json);
  ASSERT_NE(scaler.value().doc().get("model"), nullptr);
  ASSERT_NE(scaler.value().doc().get("model")->get("__pickle_b64__"), nullptr);
  auto scaled = p->forward("scaler", x, scaler.value());
  ASSERT_TRUE(scaled.ok()) << scaled.error().display();
  EXPECT_EQ(scaled.value(), rows({-1, -1, 1, 1}, 2, 2));

  auto mean = p->fit("mean_center", x, std::nullopt);
  ASSERT_TRUE(mean.ok()) << mean.error().display();
  ASSERT_EQ(mean.value().kind(), Value::Kind::Json);
  EXPECT_EQ(mean.value().doc().get("rows")->number(), 2);
  auto centred = p->forward("mean_center", x, mean.value());
  ASSERT_TRUE(centred.ok()) << centred.error().display();
  EXPECT_EQ(centred.value(), rows({-1, -10, 1, 10}, 2, 2));
}

// A dict of the user's that holds the marker key beside others is data: it
// reaches the filter as it is and comes back pickled whole, as a marker of
// the key alone; the payload it holds never runs.
TEST(PythonProcessValues, UserDictsHoldingTheMarkerKeyStayData) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"identity"});
  ASSERT_TRUE(p);
  const testing_support::TempDir tmp("vela-marker-payload");
  const std::string dir = (tmp.path() / "payload-ran").string();
  const std::string payload = "cposix\nmkdir\n(V" + dir + "\ntR.";
  const std::string encoded = protocol::wire::base64_encode(std::vector<uint8_t>(payload.begin(), payload.end()));
  const Value x = Value::json(doc(R"({"user":"alice","__pickle_b64__":")" + encoded + R"("})"));

  auto out = p->forward("identity", x, Value::empty());
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out.value().kind(), Value::Kind::Json);
  const Doc& marker = out.value().doc();
  ASSERT_EQ(marker.kind(), Doc::Kind::Object);
  EXPECT_EQ(marker.as_object().size(), 1u);
  EXPECT_NE(marker.get("__pickle_b64__"), nullptr);
  struct stat st {};
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << "the payload ran";
}

TEST(PythonProcessValues, ResultsJsonCannotHoldComeBackAsResults) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"non_finite", "pair", "ragged", "identity"});
  ASSERT_TRUE(p);
  const Value x = Value::tensor({1}, {1});

  // NaN and the infinities come back exactly, whatever the size.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto out = p->forward("non_finite", x, Value::empty());
  ASSERT_TRUE(out.ok()) << out.error().display();
  expect_tensor(out.value(), {1.0, nan, inf}, {3});
  // Inside a document they travel pickled, and so does a dict whose keys
  // are not all text: the whole state here.
  auto state = p->fit("non_finite", x, std::nullopt);
  ASSERT_TRUE(state.ok()) << state.error().display();
  ASSERT_EQ(state.value().kind(), Value::Kind::Json);
  EXPECT_NE(state.value().doc().get("__pickle_b64__"), nullptr);
  auto echoed = p->forward("identity", Value::tensor({1, nan, -inf}, {3}), Value::empty());
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  expect_tensor(echoed.value(), {1, nan, -inf}, {3});
  // ... and a non-finite state reaches the filter exactly.
  auto paired = p->forward("pair", x, Value::tensor({inf, nan}, {1, 2}));
  ASSERT_TRUE(paired.ok()) << paired.error().display();
  ASSERT_EQ(paired.value().kind(), Value::Kind::Json);
  EXPECT_NE(paired.value().doc().get("state")->as_array()[0].as_array()[0].get("__pickle_b64__"), nullptr);

  // A tuple of numbers comes back as the list would, as in process.
  auto pair = p->fit("pair", x, std::nullopt);
  ASSERT_TRUE(pair.ok()) << pair.error().display();
  EXPECT_EQ(pair.value(), Value::tensor({1, 2}, {2}));

  // Rows of unequal length are refused, as the module refuses them.
  auto ragged = p->forward("ragged", x, Value::empty());
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.error().display(),
            "execution error at node `ragged`: Cannot convert Python object to Value: row 1 has 1 values but row 0 "
            "has 2");

  // The child stays in step after each of these.
  auto after = p->forward("identity", x, Value::empty());
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after.value(), x);
}

// The child converts a filter's return as the module does in process: JSON
// text parsed and kept a document (a list of numbers in it too), numbers of
// any kind as a tensor of floats, and the module's own error, naming the
// node, for anything else.
TEST(PythonProcessValues, ReturnsConvertAsInProcess) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"returns"});
  ASSERT_TRUE(p);
  const std::string refused =
      "execution error at node `returns`: Cannot convert Python object to Value. Expected list, 2D list, dict, or "
      "JSON string.";
  struct Case {
    const char* returned;
    std::optional<Value> value;  // none: refused
  };
  const Case cases[] = {
      {"json list", Value::json(doc("[1, 2]"))},
      {"json text", Value::json(Doc::str("x"))},
      {"json null", Value::json(Doc::null())},
      {"bools", Value::tensor({1, 0}, {2})},
      {"ints", rows({1, 2, 3, 4}, 2, 2)},
      {"tuple", Value::tensor({1.5, 2}, {2})},
      {"none", std::nullopt},
      {"texts", std::nullopt},
      {"number", std::nullopt},
      {"not json", std::nullopt},
      {"nan text", std::nullopt},
      {"set", std::nullopt},
      // JSON text is read by the module's reader, with its numbers and its
      // limits.
      {"json beyond u64", Value::json(Doc::object({{"id", Doc::f64(18446744073709551616.0)}}))},
      {"json out of range", std::nullopt},
      {"json minus zero", Value::json(Doc::object({{"z", Doc::f64(-0.0)}}))},
      {"json 127 deep", Value::json(doc(std::string(127, '[') + std::string(127, ']')))},
      {"json 128 deep", std::nullopt},
      {"json lone surrogate", std::nullopt},
      {"complex", std::nullopt},
      {"0-d array", std::nullopt},
      {"structured array", rows({1, 2}, 1, 2)},
  };
  for (const Case& c : cases) {
    auto out = p->forward("returns", Value::tensor({1}, {1}), Value::json(Doc::str(c.returned)));
    if (c.value) {
      ASSERT_TRUE(out.ok()) << c.returned << ": " << out.error().display();
      EXPECT_EQ(out.value(), *c.value) << c.returned;
      EXPECT_EQ(out.value().debug(), c.value->debug()) << c.returned;  // -0.0 too
    } else {
      ASSERT_FALSE(out.ok()) << c.returned;
      EXPECT_EQ(out.error().display(), refused) << c.returned;
    }
  }
}

// Objects of the user's JSON text that hold the marker key come back as the
// markers of their pickles, never read as markers; the rest stays the
// document the text is.
TEST(PythonProcessValues, JsonTextHoldingTheMarkerKeyKeepsItAsData) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"returns"});
  ASSERT_TRUE(p);
  auto out = p->forward("returns", Value::tensor({1}, {1}), Value::json(Doc::str("json records")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out.value().kind(), Value::Kind::Json);
  const Doc::Array& items = out.value().doc().as_array();
  ASSERT_EQ(items.size(), 2u);
  ASSERT_NE(items[0].get("__pickle_b64__"), nullptr);
  EXPECT_NE(items[0].get("__pickle_b64__")->as_str(), "aGVsbG8=");
  ASSERT_NE(items[1].get("a"), nullptr);
  EXPECT_NE(items[1].get("a")->as_array()[0].get("__pickle_b64__"), nullptr);
}

// Large tensors of finite numbers cross between the worker and the child by
// another way than small ones; a filter must see the same input and its
// result come back the same, whatever the size. Each case runs small and
// large, both ways round the threshold.
// The test interpreter with orjson out of its reach, as on a machine without
// it: the child then writes replies with the json module, and sends large
// float results back as raw doubles.
class WithoutOrjson {
 public:
  WithoutOrjson() {
    // Found before the installed one, it refuses to load.
    testing_support::write_text(dir_.path() / "shadow" / "orjson.py", "raise ImportError('kept out by the test')\n");
    testing_support::write_script(path(), "PYTHONPATH='" + (dir_.path() / "shadow").string() +
                                              "'${PYTHONPATH:+:$PYTHONPATH} exec '" + testing::test_python() +
                                              "' \"$@\"\n");
  }
  std::string path() const { return (dir_.path() / "python").string(); }

 private:
  testing_support::TempDir dir_{"vela-no-orjson"};
};

// Runs `check` with the test interpreter, then with orjson out of its reach.
void with_and_without_orjson(void (*check)(const std::string& python)) {
  const WithoutOrjson no_orjson;
  for (const std::string& python : {testing::test_python(), no_orjson.path()}) {
    SCOPED_TRACE(python);
    check(python);
  }
}

// Integers beyond 64 bits, numpy arrays and scalars, subclasses of the plain
// types and other objects travel pickled wherever they stand, with orjson
// and without it; a list result of numbers of any kind comes back as the
// tensor the module makes of it in process.
void inexact_values_travel_pickled(const std::string& python);

TEST(PythonProcessValues, ValuesJsonWouldNotCarryExactlyTravelPickled) {
  VELA_REQUIRE_PYTHON_FILTERS();
  with_and_without_orjson(inexact_values_travel_pickled);
}

void inexact_values_travel_pickled(const std::string& python) {
  auto p = start({"inexact"}, true, python);
  ASSERT_TRUE(p);
  const Value x = Value::tensor({1}, {1});
  const auto pickled = [](const Doc* d) { return d != nullptr && d->get("__pickle_b64__") != nullptr; };

  auto out = p->forward("inexact", x, Value::json(Doc::str("dict")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out.value().kind(), Value::Kind::Json);
  const Doc& d = out.value().doc();
  for (const char* key : {"big", "below", "f64", "array", "text", "surrogate", "surrogate key"}) {
    EXPECT_TRUE(pickled(d.get(key))) << key;
  }
  ASSERT_EQ(d.get("names")->kind(), Doc::Kind::Array);
  EXPECT_EQ(d.get("names")->as_array()[0], Doc::str("ok"));
  EXPECT_TRUE(pickled(&d.get("names")->as_array()[1]));
  EXPECT_EQ(*d.get("u64"), Doc::u64(UINT64_MAX));
  EXPECT_EQ(*d.get("i64"), Doc::i64(INT64_MIN));
  EXPECT_EQ(*d.get("plain"), doc(R"([1, 2.5, "a", null])"));
  ASSERT_EQ(d.get("ints")->kind(), Doc::Kind::Array);
  EXPECT_EQ(d.get("ints")->as_array()[0], Doc::u64(1));
  EXPECT_TRUE(pickled(&d.get("ints")->as_array()[1]));

  out = p->forward("inexact", x, Value::json(Doc::str("numbers")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  expect_tensor(out.value(), {0.5, 9007199254740992.0, 18446744073709551616.0, 1.0}, {1, 4});
  out = p->forward("inexact", x, Value::json(Doc::str("arrays")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  expect_tensor(out.value(), {1, 2, 3.5, 4}, {2, 2});

  out = p->forward("inexact", x, Value::json(Doc::str("records")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out.value().kind(), Value::Kind::Json);
  ASSERT_NE(out.value().doc().get("records"), nullptr);
  const Doc::Array& items = out.value().doc().get("records")->as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(pickled(items[0].get("n")));
  EXPECT_EQ(items[1], Doc::str("label"));
  EXPECT_TRUE(items[2].is_null());
  EXPECT_TRUE(pickled(&items[3]));

  out = p->forward("inexact", x, Value::json(Doc::str("bytes")));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_TRUE(pickled(&out.value().doc()));
}

// A fit in batches and a composite fit answer their last output beside the
// states: NaN and the infinities in the input, the output and the states
// come through as a forward's do, with orjson and without it.
void non_finite_values_beside_states(const std::string& python);

TEST(PythonProcessValues, NonFiniteValuesComeBackBesideAFitsStates) {
  VELA_REQUIRE_PYTHON_FILTERS();
  with_and_without_orjson(non_finite_values_beside_states);
}

void non_finite_values_beside_states(const std::string& python) {
  auto p = start({"mean_center", "non_finite", "identity"}, true, python);
  ASSERT_TRUE(p);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Value x = rows({1, nan, -inf, inf, nan, 2}, 3, 2);
  // The dict of NonFinite pickled whole; the mean of MeanCenter, an array.
  const auto pickled = [](const Value& v, std::string_view member = {}) {
    const Doc* d = v.kind() == Value::Kind::Json ? &v.doc() : nullptr;
    if (d != nullptr && !member.empty()) d = d->get(member);
    return d != nullptr && d->get("__pickle_b64__") != nullptr;
  };

  // The last batch is the last row, centred on its own mean.
  auto centred = p->batched_fit(std::vector<std::string>{"mean_center"}, x, std::nullopt, 2);
  ASSERT_TRUE(centred.ok()) << centred.error().display();
  expect_tensor(centred.value().output, {nan, 0}, {1, 2});
  EXPECT_TRUE(pickled(centred.value().states.at("mean_center"), "mean"));

  const std::vector<std::string> ids = {"mean_center", "non_finite"};
  auto batched = p->batched_fit(ids, x, Value::tensor({nan, inf, 0}, {3}), 2);
  ASSERT_TRUE(batched.ok()) << batched.error().display();
  expect_tensor(batched.value().output, {1.0, nan, inf}, {3});
  EXPECT_TRUE(pickled(batched.value().states.at("mean_center"), "mean"));
  EXPECT_TRUE(pickled(batched.value().states.at("non_finite")));

  auto composite = p->composite_fit(ids, x, std::nullopt);
  ASSERT_TRUE(composite.ok()) << composite.error().display();
  expect_tensor(composite.value().output, {1.0, nan, inf}, {3});

  // The child stays in step.
  auto after = p->forward("identity", x, Value::empty());
  ASSERT_TRUE(after.ok()) << after.error().display();
  expect_tensor(after.value(), {1, nan, -inf, inf, nan, 2}, {3, 2});
}

void large_tensors_give_what_small_ones_give(const std::string& python);

TEST(PythonProcessValues, LargeTensorsGiveWhatSmallOnesGive) {
  VELA_REQUIRE_PYTHON_FILTERS();
  with_and_without_orjson(large_tensors_give_what_small_ones_give);
}

void large_tensors_give_what_small_ones_give(const std::string& python) {
  auto p = start({"identity", "add1", "floor", "halve", "types", "describe"}, true, python);
  ASSERT_TRUE(p);
  // Numbers whose text forms are awkward: subnormal, negative zero, huge,
  // beyond 2^53, and ones with no short decimal form.
  const double awkward[] = {0.1, -0.0, 4.9e-324, 1e300, 9007199254740993.0, M_PI, -2.5, 1.0 / 3};
  const auto numbers = [&](size_t n, double poison = 0, size_t at = SIZE_MAX) {
    std::vector<double> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = awkward[k % std::size(awkward)] * static_cast<double>(k + 1);
    if (at < n) v[at] = poison;
    return v;
  };
  const auto map = [](const Value& x, double (*f)(double)) {
    std::vector<double> v = x.values();
    for (double& d : v) d = f(d);
    return Value::tensor(std::move(v), x.shape());
  };
  struct Case {
    const char* filter;
    std::vector<uint64_t> shape;
    // The result expected for input x.
    std::function<Value(const Value&)> expect;
  };
  const Case cases[] = {
      {"identity", {0, 3}, [](const Value& x) { return x; }},
      {"identity", {0}, [](const Value& x) { return x; }},
      {"add1", {0, 3}, [&](const Value& x) { return map(x, [](double d) { return d + 1.0; }); }},
      // Integers come back through the general way and still make a tensor.
      {"floor", {0, 3}, [&](const Value& x) { return map(x, [](double d) { return std::floor(d); }); }},
      {"halve", {0, 2}, [&](const Value& x) { return map(x, [](double d) { return d * 0.5; }); }},
      {"types", {0, 3}, [](const Value&) { return Value::json(doc(R"(["float"])")); }},
  };
  for (const Case& c : cases) {
    const uint64_t width = c.shape.size() == 2 ? c.shape[1] : 1;
    for (const uint64_t elements : {uint64_t{12}, uint64_t{4095}, uint64_t{4096}, uint64_t{30000}}) {
      const uint64_t n = elements / width;
      std::vector<uint64_t> shape = c.shape;
      shape[0] = n;
      const Value x = Value::tensor(numbers(n * width), shape);
      auto out = p->forward(c.filter, x, Value::empty());
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(out.value(), c.expect(x)) << c.filter << " on " << x.display();
    }
  }

  // A non-finite element crosses exactly both ways, large or small.
  for (const double poison : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    for (const uint64_t n : {uint64_t{1}, uint64_t{2000}}) {
      const Value x = rows(numbers(3 * n, poison, 1), n, 3);
      auto out = p->forward("identity", x, Value::empty());
      ASSERT_TRUE(out.ok()) << out.error().display();
      expect_tensor(out.value(), x.values(), x.shape());
    }
  }

  // Two large members in one command arrive each in its place.
  const Value big = rows(numbers(3 * 2000), 2000, 3);
  auto fitted = p->fit("describe", big, Value::tensor(numbers(5000), {5000}));
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  EXPECT_EQ(fitted.value(), Value::json(doc(R"({"x":"rows 2000x3","y":"list 5000"})")));

  // A chain passes a large input on and answers with its last step.
  const std::string ids[] = {"add1", "add1"};
  const Value none;
  const Value* states[] = {&none, &none};
  auto step = p->forward_chain(ids, big, states);
  ASSERT_TRUE(step.ok()) << step.error().display();
  EXPECT_EQ(step.value().steps, 2u);
  auto chained = PythonProcess::response_to_value(step.value().reply, step.value().raw_result);
  ASSERT_TRUE(chained.ok()) << chained.error().display();
  EXPECT_EQ(chained.value(), map(big, [](double d) { return d + 1.0 + 1.0; }));

  // The child is still in step.
  auto after = p->forward("identity", rows({1, 2}, 1, 2), Value::empty());
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after.value(), rows({1, 2}, 1, 2));
}

// ---------------------------------------------------------------- failures

TEST(PythonProcessFailures, PrintingFilterDoesNotDesynchroniseReplies) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"printer", "identity"});
  ASSERT_TRUE(p);
  const Value x = rows({1, 2}, 1, 2);
  for (int i = 0; i < 3; ++i) {
    auto out = p->forward("printer", x, Value::empty());
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out.value(), x);
    auto fitted = p->fit("printer", x, std::nullopt);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    EXPECT_EQ(fitted.value(), Value::json(doc(R"({"fitted":true})")));
  }
}

TEST(PythonProcessFailures, FailingFilterReportsItsErrorAndTheChildGoesOn) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"fail", "fail_on_file_name", "identity"});
  ASSERT_TRUE(p);
  const Value x = Value::tensor({1}, {1});
  // Text that is not valid UTF-8 reads as the module reads an exception's
  // text in process.
  auto named = p->forward("fail_on_file_name", x, Value::empty());
  ASSERT_FALSE(named.ok());
  EXPECT_TRUE(named.error().display().starts_with("Python error: no file caf\\udce9\nTraceback"))
      << named.error().display();
  auto out = p->forward("fail", x, Value::empty());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().display().starts_with("Python error: bad input\nTraceback (most recent call last):"))
      << out.error().display();
  EXPECT_NE(out.error().display().find("ValueError: bad input"), std::string::npos);
  auto fitted = p->fit("fail", x, std::nullopt);
  ASSERT_FALSE(fitted.ok());
  EXPECT_TRUE(fitted.error().display().starts_with("Python error: bad labels\n"));

  auto after = p->forward("identity", x, Value::empty());
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after.value(), x);
}

// Also when a process the filter forked outlives the child with the child's
// pipes: their end does not come, the child's does.
TEST(PythonProcessFailures, CrashedChildGivesAClearErrorNeverAHang) {
  VELA_REQUIRE_PYTHON_FILTERS();
  testing_support::TempDir dir("vela-crash-test");
  const std::filesystem::path fork_file = dir.path() / "forked";
  testing_support::ScopedEnv env;
  env.set("VELA_TEST_FORK_FILE", fork_file.string());
  for (const std::string crash : {"crash", "crash_leaving_fork"}) {
    SCOPED_TRACE(crash);
    auto p = start({crash, "identity"});
    ASSERT_TRUE(p);
    const pid_t pid = p->pid();
    const Value x = rows({1, 2}, 1, 2);
    const auto forked = [&] {
      pid_t n = 0;
      std::ifstream(fork_file) >> n;
      return n;
    };
    // The fork sleeps past every wait: a forward that waited for it ends
    // only once the fork is killed.
    auto out = vela::testing_support::within_hang([&] { return p->forward(crash, x, Value::empty()); }, [&] {
      if (const pid_t fork = forked(); fork > 0) ::kill(fork, SIGKILL);
    });
    if (const pid_t fork = forked(); fork > 0) {
      EXPECT_EQ(::kill(fork, 0), 0) << "the fork ended before the forward";
      ::kill(fork, SIGKILL);
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "python process closed stdout (crashed?)");
    // Later commands fail at once, whichever way the dead pipe shows.
    for (int i = 0; i < 2; ++i) {
      auto again = p->forward("identity", x, Value::empty());
      ASSERT_FALSE(again.ok());
      const std::string text = again.error().display();
      EXPECT_TRUE(text == "python process closed stdout (crashed?)" || text.starts_with("write to python stdin: "))
          << text;
    }
    p.reset();
    EXPECT_TRUE(testing::reaped_soon(pid));
  }
}

// A child that cannot answer (here: stopped) is still released in bounded
// time, killed and reaped (in the background should its end take long).
TEST(PythonProcessRelease, StuckChildIsKilledAndReapedInBoundedTime) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"identity"});
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  vela::testing_support::within_hang([&] { p.reset(); }, [&] { ::kill(pid, SIGKILL); });
  EXPECT_TRUE(testing::reaped_soon(pid));

  // A healthy child answers at once: its release ends sooner than the time
  // it allows for the answer (3 s) runs out.
  auto q = start({"identity"});
  ASSERT_TRUE(q);
  const pid_t qpid = q->pid();
  const auto t1 = std::chrono::steady_clock::now();
  q.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(3));
  EXPECT_TRUE(testing::reaped_soon(qpid));
}

// ---------------------------------------------------------------- malformed replies

// An interpreter stand-in that ignores its program and answers each command
// line with the next of `replies`, then ends.
class CannedChild {
 public:
  explicit CannedChild(const std::vector<std::string>& replies) {
    char dir[] = "/tmp/vela-canned-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/python";
    std::string script = "#!" + test_python() + "\nimport sys\nreplies = [";
    for (const auto& r : replies) script += Doc::str(r).to_json() + ",";
    script += "]\nfor reply in replies:\n    if not sys.stdin.readline():\n        break\n"
              "    sys.stdout.write(reply + '\\n')\n    sys.stdout.flush()\n";
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ::chmod(path_.c_str(), 0700);
  }
  ~CannedChild() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(PythonProcessReplies, MalformedRepliesGiveTheirOwnErrors) {
  VELA_REQUIRE_PYTHON_FILTERS();
  const std::vector<std::string> ids = {"a", "b"};
  const Value x = Value::tensor({1}, {1});
  {
    CannedChild child({"[]"});
    auto p = PythonProcess::spawn(child.path(), {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().display(), "LOAD failed: unknown error");
  }
  CannedChild child({R"({"ok":true})",
                     R"({"ok":true,"result":[1],"states":{"a":5,"b":"YQ=="},"fitted_states":{"a":{"k":1}}})",
                     R"({"ok":true,"result":null,"states":{"a":"YQ="}})", "not json", "[]",
                     R"({"ok":true,"result":[2],"states":{"a":[1,2],"b":{"k":1}}})"});
  auto p = PythonProcess::spawn(child.path(), {});
  ASSERT_TRUE(p.ok()) << p.error().display();

  auto states = p.value()->composite_fit(ids, x, std::nullopt);
  ASSERT_TRUE(states.ok()) << states.error().display();
  EXPECT_EQ(states.value().output, x);
  EXPECT_EQ(states.value().states, (core::StateMap{{"a", Value::json(Doc::from_json(R"({"k":1})").value())},
                                                   {"b", Value::bytes({'a'})}}));

  auto bad_state = p.value()->composite_fit(ids, x, std::nullopt);
  ASSERT_FALSE(bad_state.ok());
  EXPECT_EQ(bad_state.error().display(), "decode state: Invalid padding");

  auto not_json = p.value()->forward("a", x, Value::empty());
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().display(), "parse python response: expected ident at line 1 column 2\nraw: not json\n");

  auto refused = p.value()->set_state("a", Value::bytes({1}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "set_state: ?");

  auto batched = p.value()->batched_fit(ids, x, std::nullopt, 2);
  ASSERT_TRUE(batched.ok()) << batched.error().display();
  EXPECT_EQ(batched.value().output, Value::tensor({2}, {1}));
  EXPECT_EQ(batched.value().states, (core::StateMap{{"a", Value::tensor({1, 2}, {2})},
                                                    {"b", Value::json(Doc::from_json(R"({"k":1})").value())}}));

  // The stand-in has ended: the next command finds its output closed.
  auto ended = p.value()->forward("a", x, Value::empty());
  ASSERT_FALSE(ended.ok());
  const std::string text = ended.error().display();
  EXPECT_TRUE(text == "python process closed stdout (crashed?)" || text.starts_with("write to python stdin: "))
      << text;
}

// A success whose value the worker cannot read (none at all, or JSON text
// that came as no text, as a str subclass once did) fails the call naming the
// node, on every road a filter's return comes back by: never an empty value,
// nor a state left out.
TEST(PythonProcessReplies, AnUnreadableSuccessFailsTheCallNamingTheNode) {
  VELA_REQUIRE_PYTHON_FILTERS();
  const std::string marker = R"({"__pickle_b64__":"gAQ="})";
  const std::string not_text = R"({"json_text":)" + marker + R"(,"ok":true})";
  CannedChild child({R"({"ok":true})", not_text, R"({"ok":true})",
                     R"({"ok":true,"steps":1})" "\n" + not_text,
                     R"({"ok":true,"result":[1],"states":{"a":[2]},"json_states":{"b":)" + marker + "}}",
                     R"({"ok":true,"result":[1]})", R"({"ok":true,"result":[1],"states":{}})"});
  auto p = PythonProcess::spawn(child.path(), {});
  ASSERT_TRUE(p.ok()) << p.error().display();
  const Value x = Value::tensor({1}, {1});
  const std::string unreadable = "the worker's Python process sent a reply it cannot read: ";
  const auto expect_unreadable = [&](const core::Result<Value>& r, const std::string& node, const std::string& reply) {
    ASSERT_FALSE(r.ok()) << "read as " << r.value().to_json();
    EXPECT_EQ(r.error().kind(), core::VelaError::Kind::Execution);
    EXPECT_EQ(r.error().display(), "execution error at node `" + node + "`: " + unreadable + reply);
  };

  expect_unreadable(p.value()->fit("a", x, std::nullopt), "a", not_text);
  expect_unreadable(p.value()->forward("a", x, Value::empty()), "a", R"({"ok":true})");
  // A chain's step, as a streamed forward reads it.
  const std::vector<std::string> ids = {"a", "b"};
  const Value* states[] = {&x, &x};
  auto step = p.value()->forward_chain(ids, x, states);
  ASSERT_TRUE(step.ok()) << step.error().display();
  expect_unreadable(PythonProcess::response_to_value(step.value().reply, std::move(step.value().raw_result), "a"),
                    "a", not_text);
  auto batched = p.value()->batched_fit(ids, x, std::nullopt, 2);
  ASSERT_FALSE(batched.ok()) << "states: " << batched.value().states.size();
  EXPECT_TRUE(batched.error().display().starts_with("execution error at node `b`: " + unreadable))
      << batched.error().display();
  auto stateless = p.value()->batched_fit(ids, x, std::nullopt, 2);
  ASSERT_FALSE(stateless.ok()) << "states: " << stateless.value().states.size();
  EXPECT_EQ(stateless.error().display(), "execution error at node `b`: " + unreadable + R"({"ok":true,"result":[1]})");
  // A joint fit's reply without the states its nodes' fits returned.
  auto joint = p.value()->composite_fit(ids, x, std::nullopt);
  ASSERT_FALSE(joint.ok()) << "states: " << joint.value().states.size();
  EXPECT_EQ(joint.error().display(),
            "execution error at node `b`: " + unreadable + R"({"ok":true,"result":[1],"states":{}})");
}

// ---------------------------------------------------------------- logging

// Events as "level message field=value ..."; durations vary and show as *.
class LogLines final : public core::log::Sink {
 public:
  std::vector<std::string> lines;
  bool enabled(core::log::Level, std::string_view target) const override {
    return target == kPythonProcessLogTarget;
  }
  void event(const core::log::Event& e) override {
    std::string s = std::to_string(static_cast<int>(e.level)) + " " + e.message;
    for (const auto& f : e.fields) s += " " + f.name + "=" + (f.name == "duration_ms" ? "*" : f.value);
    lines.push_back(s.substr(0, s.find("\nTraceback") == std::string::npos ? s.size() : s.find("Traceback") + 9));
  }
};

TEST(PythonProcessLog, EachExchangeIsLoggedWithItsOutcome) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"identity", "fail", "crash"});
  ASSERT_TRUE(p);
  auto sink = std::make_shared<LogLines>();
  core::log::set_sink(sink);
  const Value x = Value::tensor({1}, {1});
  (void)p->forward("identity", x, Value::empty());
  (void)p->fit("fail", x, std::nullopt);
  (void)p->forward("crash", x, Value::empty());
  core::log::set_sink(nullptr);
  using Strings = std::vector<std::string>;
  EXPECT_EQ(sink->lines, (Strings{
                             "4 → Python action=FORWARD node_id=identity",
                             "4 ← Python OK action=FORWARD node_id=identity duration_ms=*",
                             "4 → Python action=FIT node_id=fail",
                             "1 Python filter error action=FIT node_id=fail error=bad labels",
                             "1 Python traceback:\nTraceback",
                             "4 → Python action=FORWARD node_id=crash",
                             "1 Python process closed stdout (crashed?) action=FORWARD",
                         }));

  // A child that the worker itself ends while it works did not crash.
  auto q = start({"nap"});
  ASSERT_TRUE(q);
  sink->lines.clear();
  core::log::set_sink(sink);
  std::thread end([child = q->signaller()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.send(SIGTERM);
  });
  auto out = q->forward("nap", Value::tensor({60}, {1, 1}), Value::empty());
  end.join();
  core::log::set_sink(nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "python process ended by the worker");
  EXPECT_EQ(sink->lines, (Strings{"4 → Python action=FORWARD node_id=nap",
                                  "3 Python process ended by the worker action=FORWARD"}));
}

// A reply whose numbers follow its line: a shape that is not one, or bytes
// that do not end where it says, is an error of its own; a good one leaves
// the replies in step.
TEST(PythonProcessReplies, NumbersAfterAReplyAreCheckedAgainstItsShape) {
  VELA_REQUIRE_PYTHON_FILTERS();
  const Value x = Value::tensor({1}, {1});
  const std::string bad = "parse python response: bad raw_result";
  struct Case {
    const char* reply;
    std::string error;  // empty: `expected` is the result
    Value expected;
  };
  double a8;
  std::memcpy(&a8, "AAAAAAAA", 8);
  const Case cases[] = {
      {R"({"ok":true,"raw_result":"x"})", bad, {}},
      {R"({"ok":true,"raw_result":[]})", bad, {}},
      {R"({"ok":true,"raw_result":[1,2,3]})", bad, {}},
      {R"({"ok":true,"raw_result":[-1]})", bad, {}},
      {R"({"ok":true,"raw_result":[1099511627777]})", bad, {}},
      {R"({"ok":true,"raw_result":[1048576,1048577]})", bad, {}},
      {"{\"ok\":true,\"raw_result\":[1]}\nAAAAAAAA", "", Value::tensor({a8}, {1})},
      {"{\"ok\":true,\"raw_result\":[2,1]}\nAAAAAAAAAAAAAAAA", "", rows({a8, a8}, 2, 1)},
      {R"({"ok":true,"result":[3]})", "", Value::tensor({3}, {1})},
      {"{\"ok\":true,\"raw_result\":[1]}\nAAAAAAAAX", "parse python response: raw_result not followed by a newline",
       {}},
  };
  std::vector<std::string> replies = {R"({"ok":true})"};  // LOAD
  for (const Case& c : cases) replies.emplace_back(c.reply);
  CannedChild child(replies);
  auto p = PythonProcess::spawn(child.path(), {});
  ASSERT_TRUE(p.ok()) << p.error().display();
  for (const Case& c : cases) {
    auto out = p.value()->forward("a", x, Value::empty());
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.reply << ": " << out.error().display();
      EXPECT_EQ(out.value(), c.expected) << c.reply;
    } else {
      ASSERT_FALSE(out.ok()) << c.reply;
      EXPECT_EQ(out.error().display(), c.error) << c.reply;
    }
  }
}

// ---------------------------------------------------------------- states and batches

TEST(PythonProcessState, SetStateAcceptsOnlyBytesAndReplacesTheObject) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"add1"});
  ASSERT_TRUE(p);
  const Value x = rows({1, 2}, 1, 2);

  auto refused = p->set_state("add1", Value::json(doc("{}")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "set_state expects Value::Bytes");

  auto bad = p->set_state("add1", Value::bytes({1, 2, 3}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("set_state: ")) << bad.error().display();
  auto unknown = p->set_state("other", Value::bytes(pickles()["add10"]));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "set_state: 'other'");

  ASSERT_TRUE(p->set_state("add1", Value::bytes(pickles()["add10"])).ok());
  auto out = p->forward("add1", x, Value::empty());
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value(), rows({11, 12}, 1, 2));
}

TEST(PythonProcessState, CompositeFitReturnsEveryNodesStateAndTheSavedFormOfStateDicts) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"add1", "with_state_dict"});
  ASSERT_TRUE(p);
  const std::vector<std::string> ids = {"add1", "with_state_dict"};
  const Value x = rows({1, 2}, 1, 2);
  auto out = p->composite_fit(ids, x, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value().output, rows({2, 3}, 1, 2));
  ASSERT_EQ(out.value().states.size(), 2u);
  // A plain filter's state is what its fit returned, as a FIT gives it.
  auto fitted = p->fit("add1", x, std::nullopt);
  ASSERT_TRUE(fitted.ok()) << fitted.error().display();
  EXPECT_EQ(out.value().states.at("add1"), fitted.value());
  const Value& state = out.value().states.at("with_state_dict");
  ASSERT_EQ(state.kind(), Value::Kind::Bytes);
  // The state is the pickled filter (no torch here), which loads back.
  EXPECT_TRUE(p->set_state("with_state_dict", state).ok());
}

TEST(PythonProcessState, BatchedFitRunsEveryBatchInTheChild) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"counter"});
  ASSERT_TRUE(p);
  const std::vector<std::string> ids = {"counter"};
  std::vector<double> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  const Value x = rows(ten, 10, 1);
  auto out = p->batched_fit(ids, x, Value::tensor(ten, {10}), 4);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value().output, rows({8, 9}, 2, 1));
  EXPECT_EQ(out.value().states.at("counter"), Value::json(doc(R"({"calls":3,"labels":2,"rows":2})")));

  auto zero = p->batched_fit(ids, x, std::nullopt, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(zero.error().display().starts_with("Python error: ")) << zero.error().display();

  // A non-trainable filter is never fitted and keeps no state: its forward
  // gets None, as in process.
  auto q = start({"describe"}, /*trainable=*/false);
  ASSERT_TRUE(q);
  auto plain = q->batched_fit(std::vector<std::string>{"describe"}, x, std::nullopt, 4);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_TRUE(plain.value().states.empty()) << plain.value().states.size();
  EXPECT_EQ(plain.value().output, Value::json(doc(R"({"state":"NoneType","x":"rows 2x1"})")));
}

TEST(PythonProcessSend, AnswersAnyCommandObject) {
  VELA_REQUIRE_PYTHON_FILTERS();
  auto p = start({"identity"});
  ASSERT_TRUE(p);
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"cmd":"NOPE"})", R"({"error":"unknown command: NOPE","ok":false})"},
      {R"({})", R"({"error":"unknown command: ","ok":false})"},
      {R"({"cmd":"FORWARD","data":[1,2],"node_id":"identity"})", R"({"ok":true,"result":[1.0,2.0]})"},
      {R"({"cmd":"GET_GRADIENTS","node_id":"identity"})", R"({"gradients_b64":"","ok":true})"},
  };
  for (const Case& c : cases) {
    auto reply = p->send(doc(c.command));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply.value(), doc(c.reply)) << c.command;
  }
}

}  // namespace
}  // namespace vela::worker
