#include "core/doc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vela::core {
namespace {

TEST(Doc, ObjectsSortAndKeepTheLaterDuplicate) {
  Doc d = Doc::object({{"b", Doc::u64(1)}, {"a", Doc::u64(2)}, {"b", Doc::u64(3)}, {"B", Doc()}});
  EXPECT_EQ(d.to_json(), R"({"B":null,"a":2,"b":3})");
  d.set("aa", Doc::boolean(false));
  d.set("a", Doc::str("x"));
  EXPECT_EQ(d.to_json(), R"({"B":null,"a":"x","aa":false,"b":3})");
  ASSERT_NE(d.get("aa"), nullptr);
  EXPECT_EQ(d.get("zz"), nullptr);
  EXPECT_EQ(Doc::f64(NAN).to_json(), "null");
  EXPECT_EQ(Doc::i64(5).kind(), Doc::Kind::U64);
}

TEST(Doc, ReadsBothFormatsAndWritesBack) {
  auto j = Doc::from_json(R"({"z":[1,-2,2.5,"s",true,null],"a":{"y":1,"x":{}}})");
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->to_json(), R"({"a":{"x":{},"y":1},"z":[1,-2,2.5,"s",true,null]})");
  std::string mp;
  MpWriter w(mp);
  j->write_msgpack(w);
  auto back = read_msgpack<Doc>(mp, [](const De& de, uint32_t i) { return Doc::read(de, i); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *j);
  EXPECT_EQ(j->debug(),
            "Object {\"a\": Object {\"x\": Object {}, \"y\": Number(1)}, \"z\": Array [Number(1), Number(-2), "
            "Number(2.5), String(\"s\"), Bool(true), Null]}");
}

}  // namespace
}  // namespace vela::core
