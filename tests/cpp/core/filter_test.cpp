/*
 * Exercises the Filter interface through two small filters. Doubler's fit returns a one-element
 * scale tensor, and its forward multiplies every input value by that scale. Other does nothing and
 * exists only as a second concrete type. The later tests check FilterKind's JSON round trip and
 * RemoteTarget's JSON and MessagePack forms. Each is driven by a table whose rows pin either the
 * decoded result or the exact error text.
 */
#include "core/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vela::core {
namespace {

// Writes each byte as two lowercase hex digits, with one space between bytes and none at the end.
// For the bytes 0x81 0xa3, the nibbles 8 and 1 give "81", then " a3" is appended. Empty input
// gives an empty string.
std::string hex_of(std::string_view bytes) {
  std::string out;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A minimal filter: counts its calls behind an atomic, the kind of interior
// state an implementation keeps under its own synchronisation.
class Doubler final : public Filter {
 public:
  CacheKey config_hash() const override { return CacheKey::hash_data("doubler"); }
  // Ignores both arguments and returns the scale {2.0} with shape {1}. Because fit is const, the
  // call counter it bumps has to be a mutable member.
  Result<Value> fit(const Value&, const std::optional<Value>&) const override {
    ++fits;
    return Value::tensor({2.0}, {1});
  }
  Result<Value> forward(const Value& x, const std::optional<Value>& state) const override {
    // When no state is given, forward returns a requires_labels error, and DefaultsAndTypeIdentity
    // depends on that failure.
    if (!state) return VelaError::requires_labels();
    std::vector<double> out;
    // Every value is scaled by the state's first element, so {1, 2} with the fitted scale becomes
    // {2, 4}, keeping the input's shape.
    for (double v : x.values()) out.push_back(v * state->values()[0]);
    return Value::tensor(std::move(out), x.shape());
  }
  // Builds a new FilterMeta on every call, which MetaIsAnIndependentCopy relies on.
  FilterMeta meta() const override {
    FilterMeta m;
    m.name = "Doubler";
    m.kind = FilterKind::Trainable;
    m.stream_mode = StreamMode::evolving(100);
    m.input_schema = Schema{DataType::F64, std::vector<Dimension>{Dimension::named_axis("batch")}};
    return m;
  }
  mutable std::atomic<int> fits{0};
};

// Gives as<Other>() on a Doubler a second Filter type that the cast must fail against.
class Other final : public Filter {
 public:
  CacheKey config_hash() const override { return {}; }
  Result<Value> fit(const Value&, const std::optional<Value>&) const override { return Value(); }
  Result<Value> forward(const Value& x, const std::optional<Value>&) const override { return x; }
  FilterMeta meta() const override { return {}; }
};

TEST(FilterTest, DefaultsAndTypeIdentity) {
  FilterPtr f = std::make_shared<Doubler>();
  // composite fitting is unsupported unless a filter says otherwise.
  EXPECT_FALSE(f->composite_fit({"a", "b"}, Value::tensor({1}, {1}), std::nullopt).has_value());

  auto state = f->fit(Value::tensor({1, 2}, {2}), std::nullopt);
  ASSERT_TRUE(state.ok());
  auto out = f->forward(Value::tensor({1, 2}, {2}), state.value());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), Value::tensor({2, 4}, {2}));
  EXPECT_FALSE(f->forward(Value(), std::nullopt).ok());

  // as<T> gives null for a non-matching concrete type, in agreement with dynamic_pointer_cast on
  // the shared pointer.
  EXPECT_NE(f->as<Doubler>(), nullptr);
  EXPECT_EQ(f->as<Other>(), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const Doubler>(f), nullptr);
}

TEST(FilterTest, MetaIsAnIndependentCopy) {
  Doubler f;
  FilterMeta m = f.meta();
  m.name = "changed";
  // Pushing a dimension into the copy's schema shape must not affect the filter, so the next
  // meta() still displays only the batch axis.
  m.input_schema->shape->push_back(Dimension::fixed(3));
  FilterMeta again = f.meta();
  EXPECT_EQ(again.name, "Doubler");
  EXPECT_EQ(again.input_schema->display(), "f64[batch]");
  EXPECT_EQ(again.stream_mode, StreamMode::evolving(100));
}

TEST(FilterKindTest, WritesAndReads) {
  for (FilterKind k : {FilterKind::Stateless, FilterKind::Trainable, FilterKind::Opaque}) {
    std::string s;
    // Each kind must be written as its quoted name, match the to_doc rendering and parse back to
    // the same kind.
    write_json(s, k);
    EXPECT_EQ(s, "\"" + std::string(name(k)) + "\"");
    EXPECT_EQ(to_doc(k).to_json(), s);
    auto r = filter_kind_from_json(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_EQ(r.value(), k);
  }
  struct Case {
    const char* json;
    const char* result;  // a variant name, or the error text
  };
  const Case cases[] = {
      {R"({"Opaque":null})", "Opaque"},
      {R"({"Opaque":{}})", "Opaque"},
      {R"("trainable")", "unknown variant `trainable`, expected one of `Stateless`, `Trainable`, `Opaque`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: unit value, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Opaque":null,"Stateless":null})", "invalid value: map, expected map with a single key"},
      {R"({"Opaque":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Opaque":{"a":1}})", "invalid type: map, expected unit"},
  };
  for (const Case& c : cases) {
    auto r = filter_kind_from_json(c.json);
    // A single comparison covers both outcomes: a parsed kind becomes its name, and a failure
    // becomes its error text.
    EXPECT_EQ(r.ok() ? std::string(name(r.value())) : r.error(), c.result) << c.json;
  }
}

TEST(RemoteTargetTest, JsonFormsAndErrors) {
  RemoteTarget w = RemoteTarget::worker_id("w1");
  std::string s;
  w.write_json(s);
  // A worker id is written as a single-key map holding the id string, and reading that text back
  // gives an equal target.
  EXPECT_EQ(s, R"({"WorkerId":"w1"})");
  auto back = RemoteTarget::from_json(s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), w);

  EXPECT_EQ(RemoteTarget::tag("gpu").debug(), "Tag(\"gpu\")");
  EXPECT_EQ(RemoteTarget::tag("a\"b").debug(), "Tag(\"a\\\"b\")");

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"Tag":"gpu","WorkerId":"w1"})", "invalid value: map, expected map with a single key"},
      {R"("Tag")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Tag":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tag":"x"})", "unknown variant `tag`, expected `WorkerId` or `Tag`"},
      {"[1]", "invalid type: sequence, expected string or map"},
  };
  // Every row must fail, and its error text must match exactly.
  for (const Case& c : cases) {
    auto r = RemoteTarget::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(RemoteTargetTest, MessagePackForms) {
  std::string out;
  MpWriter w(out);
  RemoteTarget::tag("gpu").write_msgpack(w);
  EXPECT_EQ(hex_of(out), "81 a3 54 61 67 a3 67 70 75");

  std::string long_id(32, 'x');
  // The writer appends into out, so the buffer is cleared before the second target is encoded.
  out.clear();
  RemoteTarget::worker_id(long_id).write_msgpack(w);
  // For the 32-character id, only the leading 12 bytes are pinned; the whole buffer is then
  // decoded and must equal the original target.
  EXPECT_EQ(hex_of(out.substr(0, 12)), "81 a8 57 6f 72 6b 65 72 49 64 d9 20");
  auto back = RemoteTarget::from_msgpack(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), RemoteTarget::worker_id(long_id));

  struct Case {
    // A std::string is used because some rows contain zero bytes and are built with explicit
    // lengths.
    std::string bytes;
    const char* result;  // debug text, or error
  };
  const Case cases[] = {
      // The key as a variant index in the accepted widths, or as binary text.
      {"\x81\x01\xa3gpu", "Tag(\"gpu\")"},
      {std::string("\x81\xcc\x00\xa2w1", 6), "WorkerId(\"w1\")"},
      {std::string("\x81\xcf\x00\x00\x00\x00\x00\x00\x00\x01\xa1t", 12), "Tag(\"t\")"},
      {"\x81\xc4\x03Tag\xc4\x01z", "Tag(\"z\")"},
      {"\x81\x02\xa1x", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {std::string("\x81\xcd\x00\x01\xa1x", 6), "invalid type: integer `1`, expected variant identifier"},
      {"\x81\xc3\xa1x", "invalid type: boolean `true`, expected variant identifier"},
      {"\xa3Tag", "invalid type: unit variant, expected newtype variant"},
  };
  for (const Case& c : cases) {
    auto r = RemoteTarget::from_msgpack(c.bytes);
    // A failure prints the input through hex_of, since the raw bytes are not readable text.
    EXPECT_EQ(r.ok() ? r.value().debug() : r.error(), c.result) << hex_of(c.bytes);
  }
}

}  // namespace
}  // namespace vela::core
