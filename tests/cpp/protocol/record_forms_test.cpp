// The shared record forms: every element of a list goes through the forms
// struct it was written with, so a float element keeps the float forms (and
// a family's own overloads are found for its elements too).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "core/encoding.h"
#include "protocol/wire.h"

namespace vela::protocol {
namespace {

// A two-member record with a float list, described the way wire's record helpers expect: a name
// constant plus a tuple of named member pointers.
struct Gauge {
  static constexpr std::string_view kName = "Gauge";
  std::string name;
  std::vector<float> levels;

  static constexpr auto fields() {
    return std::make_tuple(core::field("name", &Gauge::name), core::field("levels", &Gauge::levels));
  }
};

struct GaugeForms {
  std::string json, doc, debug;
};

// Runs one forms family F through all three writers for the same Gauge, so a test can swap F and
// compare every form.
template <class F>
GaugeForms forms_of(const Gauge& g) {
  GaugeForms f;
  wire::write_record_json<F>(f.json, g, Gauge::fields());
  f.doc = core::Doc::object(wire::doc_members<F>(g, Gauge::fields())).to_json();
  wire::write_debug<F>(f.debug, Gauge::kName, g, Gauge::fields());
  return f;
}

TEST(RecordForms, FloatListMembersWriteFloats) {
  struct Case {
    std::vector<float> levels;
    std::string json, doc, debug;
  };
  // JSON and debug print each float at its shortest, 0.1, while the Doc form shows the same float
  // widened to a double, 0.10000000149011612. NaN becomes null in both JSON forms and NaN in
  // debug, and 1e16 is written 1e+16 in JSON but 1e16 in debug.
  const std::vector<Case> cases = {
      {{0.5f, 0.1f, 2.0f},
       R"({"name":"g","levels":[0.5,0.1,2.0]})",
       R"({"levels":[0.5,0.10000000149011612,2.0],"name":"g"})",
       R"(Gauge { name: "g", levels: [0.5, 0.1, 2.0] })"},
      {{1e16f, -2.5e-7f, NAN},
       R"({"name":"g","levels":[1e+16,-2.5e-7,null]})",
       R"({"levels":[1.0000000272564224e+16,-2.499999993688107e-7,null],"name":"g"})",
       R"(Gauge { name: "g", levels: [1e16, -2.5e-7, NaN] })"},
      {{}, R"({"name":"g","levels":[]})", R"({"levels":[],"name":"g"})", R"(Gauge { name: "g", levels: [] })"},
  };
  for (const auto& c : cases) {
    const GaugeForms got = forms_of<wire::Forms>(Gauge{"g", c.levels});
    EXPECT_EQ(got.json, c.json);
    EXPECT_EQ(got.doc, c.doc);
    EXPECT_EQ(got.debug, c.debug);
  }
}

// A family that replaces the float forms gets its own for every element.
struct WholeForms : wire::Forms {
  using wire::Forms::json;
  // Rounds to the nearest whole number, 0.4 to 0 and 2.6 to 3. The using line above keeps the base
  // json overloads, so only float members change.
  static void json(std::string& out, float v) { core::json::write_u64(out, static_cast<uint64_t>(std::lround(v))); }
};

TEST(RecordForms, ListElementsUseTheFamilysOwnOverloads) {
  EXPECT_EQ(forms_of<WholeForms>(Gauge{"g", {0.4f, 2.6f}}).json, R"({"name":"g","levels":[0,3]})");
}

TEST(RecordForms, FloatListMembersReadBack) {
  auto read = [](std::string_view text) {
    // The lambda reads Gauge from the parsed document at index i through read_record with the
    // plain Forms family.
    return core::read_json<Gauge>(text, [](const core::De& de, uint32_t i) {
      return wire::read_record<wire::Forms, Gauge>(de.document(), i, "struct Gauge", Gauge::fields());
    });
  };
  auto ok = read(R"({"name":"g","levels":[0.5,16777217,-3,0.1]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // 16777217 is one past 2^24, the end of the range where f32 holds every integer, so it reads
  // back as 16777216. Integers and negatives are accepted as float elements.
  EXPECT_EQ(ok->levels, (std::vector<float>{0.5f, 16777216.0f, -3.0f, 0.1f}));

  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"name":"g","levels":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"g","levels":[0.5,"x"]})", "invalid type: string \"x\", expected f32"},
  };
  // A null list and a non-number element are each refused with the text given.
  for (const auto& [text, want] : failures) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

}  // namespace
}  // namespace vela::protocol
