/*
 * Tests Doc, the generic document tree. Objects keep keys sorted and the last duplicate wins. JSON
 * and MessagePack forms read back equal. A document holding NaN or infinities writes them as null
 * in plain JSON but as literals in the text meant for Python.
 */
#include "core/doc.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/value.h"

namespace vela::core {
namespace {

TEST(Doc, ObjectsSortAndKeepTheLaterDuplicate) {
  // "b" appears twice, so the later value 3 is kept; "B" sorts before "a" because uppercase
  // letters come first in byte order.
  Doc d = Doc::object({{"b", Doc::u64(1)}, {"a", Doc::u64(2)}, {"b", Doc::u64(3)}, {"B", Doc()}});
  EXPECT_EQ(d.to_json(), R"({"B":null,"a":2,"b":3})");
  // set inserts a new key at its sorted place and replaces the value of an existing key.
  d.set("aa", Doc::boolean(false));
  d.set("a", Doc::str("x"));
  EXPECT_EQ(d.to_json(), R"({"B":null,"a":"x","aa":false,"b":3})");
  ASSERT_NE(d.get("aa"), nullptr);
  EXPECT_EQ(d.get("zz"), nullptr);
  // NaN has no JSON form and is written as null.
  EXPECT_EQ(Doc::f64(NAN).to_json(), "null");
  // A non-negative i64 is stored with kind U64.
  EXPECT_EQ(Doc::i64(5).kind(), Doc::Kind::U64);
}

TEST(Doc, ReadsBothFormatsAndWritesBack) {
  auto j = Doc::from_json(R"({"z":[1,-2,2.5,"s",true,null],"a":{"y":1,"x":{}}})");
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->to_json(), R"({"a":{"x":{},"y":1},"z":[1,-2,2.5,"s",true,null]})");
  std::string mp;
  MpWriter w(mp);
  j->write_msgpack(w);
  // read_msgpack reads the top-level element and passes it to the lambda, which hands it to
  // Doc::read.
  auto back = read_msgpack<Doc>(mp, [](const De& de, uint32_t i) { return Doc::read(de, i); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *j);
  EXPECT_EQ(j->debug(),
            "Object {\"a\": Object {\"x\": Object {}, \"y\": Number(1)}, \"z\": Array [Number(1), Number(-2), "
            "Number(2.5), String(\"s\"), Bool(true), Null]}");
}

// A value's exact document keeps NaN and the infinities: its JSON text still
// writes them as null, the text for Python as the literals json.loads reads,
// and every other document is written the same by both.
TEST(Doc, NonFiniteFloatsInTheExactDocument) {
  const Value v = Value::tensor({INFINITY, -INFINITY, NAN, 0.5}, {2, 2});
  const Doc exact = Value::json(Doc::object({{"m", v.to_exact_doc()}})).doc();
  EXPECT_EQ(exact.to_json(), R"({"m":{"data":{"shape":[2,2],"values":[null,null,null,0.5]},"type":"Tensor"}})");
  EXPECT_EQ(exact.to_json_with_non_finite(),
            R"({"m":{"data":{"shape":[2,2],"values":[Infinity,-Infinity,NaN,0.5]},"type":"Tensor"}})");
  EXPECT_FALSE(exact.all_finite());
  EXPECT_EQ(v.to_doc().to_json(), exact.get("m")->to_json()) << "to_doc makes them null";
  EXPECT_TRUE(v.to_doc().all_finite());

  const Doc* values = exact.get("m")->get("data")->get("values");
  ASSERT_NE(values, nullptr);
  EXPECT_TRUE(std::isnan(values->as_array()[2].as_f64()));
  EXPECT_EQ(values->as_array()[1].as_f64(), -INFINITY);

  // A string "NaN" and negative zero are both finite, so the two writers produce the same text.
  auto plain = Doc::from_json(R"({"a":[1,-2,2.5e300,null,"NaN",{"b":-0.0}],"c":true})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(plain->all_finite());
  EXPECT_EQ(plain->to_json_with_non_finite(), plain->to_json());
}

}  // namespace
}  // namespace vela::core
