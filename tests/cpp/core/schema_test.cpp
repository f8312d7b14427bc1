/*
 * Tests how a Schema renders its data type and shape as text, that compatibility between two
 * schemas gives the same answer in both directions, and that a VirtualValue slot either derives
 * its schema from the value it wraps or carries a schema and cache key without a value. The
 * helpers s, F and N build schemas and dimensions tersely so the case tables stay readable.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

#include "core/virtual_value.h"

namespace vela::core {
namespace {

Schema s(DataType t, std::optional<std::vector<Dimension>> shape) { return Schema{t, std::move(shape)}; }
Dimension F(uint64_t n) { return Dimension::fixed(n); }
Dimension N(const char* n) { return Dimension::named_axis(n); }

TEST(SchemaTest, DisplayText) {
  EXPECT_EQ(s(DataType::F64, {{F(2), F(3)}}).display(), "f64[2, 3]");
  EXPECT_EQ(s(DataType::F32, {{N("batch"), F(3)}}).display(), "f32[batch, 3]");
  EXPECT_EQ(s(DataType::F64, std::vector<Dimension>{}).display(), "f64 (scalar)");
  EXPECT_EQ(s(DataType::Json, std::nullopt).display(), "json");
  const char* names[] = {"f64", "f32", "i64", "bool", "str", "bytes", "json"};
  // Casting k to DataType ties enumerators 0 to 6, in declaration order, to the names listed here.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(display(static_cast<DataType>(k)), names[k]);
}

TEST(SchemaTest, CompatibilityIsSymmetric) {
  const Schema f23 = s(DataType::F64, {{F(2), F(3)}});
  const Schema scalar = s(DataType::F64, std::vector<Dimension>{});
  struct Case {
    Schema a, b;
    bool compatible;
  };
  // A named axis matches any fixed size in the same position ("batch" against 2), and two
  // different names match each other. A shape of nullopt matches any shape of the same type,
  // scalar included. An empty shape is a scalar and does not match [1].
  const Case cases[] = {
      {f23, f23, true},
      {f23, s(DataType::F64, {{N("batch"), F(3)}}), true},
      {f23, s(DataType::F64, {{F(3), F(2)}}), false},
      {f23, s(DataType::F64, {{F(2)}}), false},
      {f23, s(DataType::F32, {{F(2), F(3)}}), false},
      {s(DataType::F64, std::nullopt), f23, true},
      {s(DataType::F64, std::nullopt), scalar, true},
      {s(DataType::F64, std::nullopt), s(DataType::F64, std::nullopt), true},
      {s(DataType::F64, std::nullopt), s(DataType::I64, std::nullopt), false},
      {scalar, scalar, true},
      {scalar, s(DataType::F64, {{F(1)}}), false},
      {s(DataType::Str, {{N("a")}}), s(DataType::Str, {{N("b")}}), true},
  };
  // Each pair is checked in both orders, and the failure message shows which order broke.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << c.a.display() << " / " << c.b.display();
    EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible) << c.b.display() << " / " << c.a.display();
  }
}

TEST(VirtualValueTest, InfersTheSchemaFromTheKind) {
  struct Case {
    Value v;
    const char* schema;
  };
  // An object value reports the bytes type, and a default Value reports f64 with no shape part in
  // its text.
  const Case cases[] = {
      {Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), "f64[2, 3]"},
      {Value::tensor({1}, {}), "f64 (scalar)"},
      {Value::json(Doc::u64(1)), "json"},
      {Value::bytes({1}), "bytes"},
      {Value::object({1}), "bytes"},
      {Value(), "f64"},
  };
  for (const Case& c : cases) {
    VirtualValue slot = VirtualValue::materialized(c.v);
    EXPECT_TRUE(slot.is_materialized());
    EXPECT_EQ(slot.schema().display(), c.schema);
    EXPECT_EQ(slot.value(), c.v);
  }
  // The slot shares the tensor's payload rather than copying it.
  Value t = Value::tensor({1, 2}, {2});
  EXPECT_EQ(VirtualValue::materialized(t).value().shared_values(), t.shared_values());

  // A spilled slot holds no value: its schema comes from infer_schema on a tensor of shape {2},
  // and its cache key is kept as given.
  VirtualValue spilled = VirtualValue::spilled(VirtualValue::infer_schema(t), CacheKey::hash_data("x"));
  EXPECT_FALSE(spilled.is_materialized());
  EXPECT_EQ(spilled.schema().display(), "f64[2]");
  EXPECT_EQ(spilled.cache_key(), CacheKey::hash_data("x"));
}

}  // namespace
}  // namespace vela::core
