/*
 * Tests the two tagged unions InputSource and OutputDelivery, each holding either an inline Value
 * or a DataRef reference, in JSON and MessagePack. Each Union entry records one type's tag, its
 * name and round-trip functions that read text or bytes and write the result back as JSON. One
 * table of cases with $T, $O, $U and $K placeholders therefore runs against both types through
 * subst. The tests cover golden written forms, every accepted input shape, exact error texts,
 * round trips of each value and reference kind, and document and debug forms. They also resolve an
 * InputSource against a LocalDataStore, where a capturing log sink records the warning a failed
 * reference leaves.
 */
#include "protocol/io_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "../core/store_support.h"
#include "core/log.h"
#include "protocol/wire.h"
#include "wire_support.h"

namespace vela::protocol {
namespace {

using core::DataRef;
using core::Value;
using testing::bytes;
using testing::hexs;

// Both unions have the same shape behind different tags; every case below
// runs against each, with $T standing for its tag, $O for the other's tag,
// $U for its name and $K for its tag as a MessagePack str.
struct Union {
  // tag_str is written as hex followed by quoted text, the notation bytes() turns into
  // MessagePack, so it can be spliced into byte cases.
  std::string tag, other_tag, name, tag_str;
  // Each function reads its input as this union and, on success, writes it as JSON, so results
  // from either encoding compare as the same text. On failure the reader's error text passes
  // through unchanged.
  std::function<core::Result<std::string, std::string>(std::string_view)> json_roundtrip, msgpack_roundtrip;
};

template <class U>
Union union_of(std::string name, std::string other_tag) {
  // The lambda is generic over the reader's result type, so one lambda serves from_json and
  // from_msgpack of either union.
  auto echo = [](auto r) -> core::Result<std::string, std::string> {
    if (!r.ok()) return core::Result<std::string, std::string>::failure(std::move(r).error());
    return r.value().to_json();
  };
  std::string tag(U::kTag);
  // A fixstr header is 0xa0 ORed with the length, which fits tags shorter than 32 bytes. For
  // example, a 6-byte tag gives header byte a6 followed by the tag text.
  std::string tag_str = hexs(std::string(1, static_cast<char>(0xa0 | tag.size()))) + " '" + tag + "'";
  return Union{tag,
               std::move(other_tag),
               std::move(name),
               tag_str,
               [echo](std::string_view t) { return echo(U::from_json(t)); },
               [echo](std::string_view b) { return echo(U::from_msgpack(b)); }};
}

// Index 0 is InputSource and index 1 is OutputDelivery, an order later tests rely on. Each entry's
// other_tag is used by cases that put the wrong union's tag key in the input.
std::vector<Union> unions() {
  return {union_of<InputSource>("InputSource", "delivery"), union_of<OutputDelivery>("OutputDelivery", "source")};
}

std::string subst(std::string s, const Union& u) {
  auto rep = [&](std::string_view from, const std::string& to) {
    // The search resumes just past the inserted text, so a replacement that itself contains the
    // pattern is not replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  };
  rep("$T", u.tag);
  rep("$O", u.other_tag);
  rep("$U", u.name);
  rep("$K", u.tag_str);
  return s;
}

// This is a local reference with a short path, and its golden forms appear in the cases below.
const DataRef kLocal = DataRef::Local{"/d"};

TEST(InlineOrReference, WritesGoldenForms) {
  struct Case {
    bool inline_value;
    std::string json, msgpack;
  };
  // Both unions write the same shapes. JSON is an object with the tag key first, then the
  // variant's field. MessagePack is a two-element array of variant name and field value with no
  // tag key, which is why the byte expectations need no substitution.
  const std::vector<Case> cases = {
      {true, R"({"$T":"Inline","value":{"type":"Empty"}})", "92 a6 'Inline' 91 a5 'Empty'"},
      {false, R"({"$T":"Reference","data_ref":{"type":"Local","path":"/d"}})",
       "92 a9 'Reference' 92 a5 'Local' a2 '/d'"},
  };
  for (const auto& c : cases) {
    InputSource in = c.inline_value ? InputSource::inline_value(Value()) : InputSource::reference(kLocal);
    OutputDelivery out = c.inline_value ? OutputDelivery::inline_value(Value()) : OutputDelivery::reference(kLocal);
    // unions() is used here only for the tag names in the expected JSON.
    const auto [in_u, out_u] = std::make_pair(unions()[0], unions()[1]);
    EXPECT_EQ(in.to_json(), subst(c.json, in_u));
    EXPECT_EQ(out.to_json(), subst(c.json, out_u));
    // Comparing both sides as hex makes a mismatch show readable bytes.
    EXPECT_EQ(hexs(in.to_msgpack()), hexs(bytes(c.msgpack)));
    EXPECT_EQ(hexs(out.to_msgpack()), hexs(bytes(c.msgpack)));
  }
}

// Every accepted shape, and what it reads as (written back as JSON).
TEST(InlineOrReference, ReadsEveryShapeInBothEncodings) {
  const std::string kEmpty = R"({"$T":"Inline","value":{"type":"Empty"}})";
  const std::string kRef = R"({"$T":"Reference","data_ref":{"type":"Local","path":"/d"}})";
  struct Case {
    bool msgpack;
    std::string in, read_as;
  };
  // JSON accepts the tag anywhere in the object, an array of variant name then field, and the tag
  // as a variant index (0 for Inline, 1 for Reference). MessagePack accepts the array form and a
  // map under the tag key $K. In that map the tag may be a str, a bin, or an index as a positive
  // fixint, cc or cf, and fields may be named by str, bin or fixint position.
  const std::vector<Case> cases = {
      {false, R"({"$T":"Inline","value":{"type":"Empty"}})", kEmpty},
      {false, R"({"value":{"type":"Empty"},"$T":"Inline"})", kEmpty},
      {false, R"(["Inline",{"type":"Empty"}])", kEmpty},
      {false, R"({"$T":0,"value":{"type":"Empty"}})", kEmpty},
      {false, R"({"$T":1,"data_ref":{"type":"Local","path":"/d"}})", kRef},
      {false, R"(["Reference",{"path":"/d","type":"Local"}])", kRef},
      // The other variant's field and unknown members are skipped, whatever they hold.
      {false, R"({"$T":"Reference","value":{"type":"Empty"},"data_ref":{"type":"Local","path":"/d"}})", kRef},
      {false, R"({"data_ref":[1,{"x":null}],"$T":"Inline","extra":[[]],"value":{"type":"Empty"}})", kEmpty},
      {false, "\n{ \"$T\" : \"Inline\" ,\t\"value\" : { \"type\" : \"Empty\" } }\r\n", kEmpty},
      {true, "92 a6 'Inline' 91 a5 'Empty'", kEmpty},
      {true, "92 a9 'Reference' 92 a5 'Local' a2 '/d'", kRef},
      {true, "82 a5 'value' 91 a5 'Empty' $K a6 'Inline'", kEmpty},
      // The tag as bin, or as an index in the widths an index may take.
      {true, "92 c4 06 'Inline' 91 a5 'Empty'", kEmpty},
      {true, "82 $K c4 06 'Inline' a5 'value' 91 a5 'Empty'", kEmpty},
      {true, "82 $K 00 a5 'value' 91 a5 'Empty'", kEmpty},
      {true, "82 $K cc 01 a8 'data_ref' 92 a5 'Local' a2 '/d'", kRef},
      {true, "82 $K cf 00 00 00 00 00 00 00 01 a8 'data_ref' 92 a5 'Local' a2 '/d'", kRef},
      // A field named by bin, or by its position; positions past the field are skipped.
      {true, "82 $K a6 'Inline' c4 05 'value' 91 a5 'Empty'", kEmpty},
      {true, "83 $K a6 'Inline' 00 91 a5 'Empty' 07 c3", kEmpty},
  };
  // Every case runs against both unions, so the expected read_as text is substituted too.
  for (const auto& u : unions()) {
    for (const auto& c : cases) {
      const std::string in = subst(c.in, u);
      auto r = c.msgpack ? u.msgpack_roundtrip(bytes(in)) : u.json_roundtrip(in);
      ASSERT_TRUE(r.ok()) << u.name << " " << in << ": " << r.error();
      EXPECT_EQ(r.value(), subst(c.read_as, u)) << u.name << " " << in;
    }
  }
}

TEST(InlineOrReference, RefusesBadInputWithItsText) {
  struct Case {
    bool msgpack;
    std::string in, error;
  };
  // The JSON cases cover wrong top-level types, missing or duplicate tag and field keys, unknown
  // or out-of-range variant identifiers, and array length. The other union's tag key counts as an
  // unknown member, so the tag is reported missing. In MessagePack, a 1 in cd, ce or d0 and a
  // negative fixint are all refused as a variant identifier, and cc 02 is refused for being out of
  // range.
  const std::vector<Case> cases = {
      {false, "5", "invalid type: integer `5`, expected internally tagged enum $U"},
      {false, "null", "invalid type: unit value, expected internally tagged enum $U"},
      {false, R"("Inline")", "invalid type: string \"Inline\", expected internally tagged enum $U"},
      {false, "[]", "missing field `$T`"},
      {false, R"({"value":{"type":"Empty"}})", "missing field `$T`"},
      {false, R"({"$O":"Inline","value":{"type":"Empty"}})", "missing field `$T`"},
      // Even when both name the same variant.
      {false, R"({"$T":"Inline","value":{"type":"Empty"},"$T":"Inline"})", "duplicate field `$T`"},
      // A bad tag ends the reading before a later duplicate is seen.
      {false, R"({"$T":"x","$T":"Inline"})", "unknown variant `x`, expected `Inline` or `Reference`"},
      {false, R"({"$T":"inline","value":{"type":"Empty"}})",
       "unknown variant `inline`, expected `Inline` or `Reference`"},
      {false, R"({"$T":"reference"})", "unknown variant `reference`, expected `Inline` or `Reference`"},
      {false, R"({"$T":2,"value":{"type":"Empty"}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {false, R"({"$T":null})", "invalid type: unit value, expected variant identifier"},
      {false, R"({"$T":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {false, R"({"$T":0.0})", "invalid type: floating point `0.0`, expected variant identifier"},
      {false, R"({"$T":true})", "invalid type: boolean `true`, expected variant identifier"},
      {false, R"({"$T":["Inline"]})", "invalid type: sequence, expected variant identifier"},
      {false, R"({"$T":{}})", "invalid type: map, expected variant identifier"},
      {false, R"([null,{"type":"Empty"}])", "invalid type: unit value, expected variant identifier"},
      {false, R"({"$T":"Inline"})", "missing field `value`"},
      {false, R"({"$T":"Inline","data_ref":{"type":"Local","path":"/d"}})", "missing field `value`"},
      {false, R"({"value":{"type":"Empty"},"$T":"Inline","value":{"type":"Empty"}})", "duplicate field `value`"},
      {false, R"({"$T":"Reference"})", "missing field `data_ref`"},
      {false, R"({"$T":"Reference","data_ref":{"type":"Local","path":"/d"},"data_ref":1})",
       "duplicate field `data_ref`"},
      // A failing value ends the reading before a later duplicate.
      {false, R"({"$T":"Inline","value":5,"value":{"type":"Empty"}})",
       "invalid type: integer `5`, expected adjacently tagged enum Value"},
      {false, R"({"$T":"Reference","data_ref":{"type":"Nowhere"}})",
       "unknown variant `Nowhere`, expected one of `Local`, `S3`, `Cached`, `Stream`, `Inline`, `Zarr`"},
      {false, R"(["Inline"])", "invalid length 0, expected struct variant $U::Inline with 1 element"},
      {false, R"(["Reference"])", "invalid length 0, expected struct variant $U::Reference with 1 element"},
      {false, R"(["Reference",{"type":"Local","path":"/d"},2])", "invalid length 2, expected 1 element in sequence"},
      {false, R"(["Inline",{"type":"Empty"},2,3])", "invalid length 3, expected 1 element in sequence"},
      // The text itself is checked first, with its position.
      {false, R"({"$T":"Inline",})", "trailing comma at line 1 column $P"},
      {false, R"({"$T":"Inline","value":{"type":"Empty"}} x)", "trailing characters at line 1 column $P"},
      {true, "a6 'Inline'", "invalid type: string \"Inline\", expected internally tagged enum $U"},
      {true, "90", "missing field `$T`"},
      {true, "92 cd 00 01 91 a5 'Empty'", "invalid type: integer `1`, expected variant identifier"},
      {true, "92 ce 00 00 00 01 91 a5 'Empty'", "invalid type: integer `1`, expected variant identifier"},
      {true, "92 d0 01 91 a5 'Empty'", "invalid type: integer `1`, expected variant identifier"},
      {true, "92 ff 91 a5 'Empty'", "invalid type: integer `-1`, expected variant identifier"},
      {true, "92 cc 02 91 a5 'Empty'", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {true, "92 c4 02 ff fe 91 a5 'Empty'", "unknown variant `\xef\xbf\xbd\xef\xbf\xbd`, expected `Inline` or `Reference`"},
      {true, "82 $K a6 'Inline' c3 91 a5 'Empty'", "invalid type: boolean `true`, expected field identifier"},
      {true, "82 $K a6 'Inline' cd 00 00 91 a5 'Empty'", "invalid type: integer `0`, expected field identifier"},
      {true, "93 a6 'Inline' 91 a5 'Empty' c0", "invalid length 2, expected 1 element in sequence"},
      {true, "82 $K a6 'Inline' 00", "unexpected end of MessagePack data"},
  };
  for (const auto& u : unions()) {
    for (const auto& c : cases) {
      std::string in = subst(c.in, u);
      std::string want = subst(c.error, u);
      // Both positions point at the text's last character, which shifts with the tag's length.
      if (auto p = want.find("$P"); p != std::string::npos) want.replace(p, 2, std::to_string(in.size()));
      auto r = c.msgpack ? u.msgpack_roundtrip(bytes(in)) : u.json_roundtrip(in);
      // The streamed message, including r.value(), is evaluated only when the assertion fails,
      // that is, when reading unexpectedly succeeded.
      ASSERT_FALSE(r.ok()) << u.name << " " << in << " read as " << r.value();
      EXPECT_EQ(r.error(), want) << u.name << " " << in;
    }
  }
}

TEST(InlineOrReference, RoundTripsKeepEveryValueKind) {
  // The values include a tensor with negative zero and 1e300, a JSON document with non-ASCII text
  // and a newline, bytes including 0 and 255, an object, and the empty value. The references are
  // Local, S3, Cached and an Inline reference carrying its own tensor.
  const std::vector<Value> values = {
      Value::tensor({1.5, -0.0, 1e300, 3}, {2, 2}),
      Value::json(core::Doc::object({{"b", core::Doc::u64(1)}, {"a", core::Doc::str("\xc3\xa9\n")}})),
      Value::bytes({0, 255}), Value::object({7}), Value()};
  const std::vector<DataRef> refs = {kLocal, DataRef::S3{"b", "k", std::nullopt},
                                     DataRef::Cached{core::CacheKey::hash_data("x")},
                                     DataRef::Inline{Value::tensor({2.5}, {1})}};
  std::vector<InputSource> inputs;
  std::vector<OutputDelivery> outputs;
  // Every value and reference is wrapped by both unions, so both readers see the same payloads.
  for (const auto& v : values) inputs.push_back(InputSource::inline_value(v)), outputs.push_back(OutputDelivery::inline_value(v));
  for (const auto& r : refs) inputs.push_back(InputSource::reference(r)), outputs.push_back(OutputDelivery::reference(r));
  for (const auto& in : inputs) {
    // Each record must read back equal from both encodings, and its JSON text is printed to
    // identify which one failed.
    EXPECT_EQ(InputSource::from_json(in.to_json()).value(), in) << in.to_json();
    EXPECT_EQ(InputSource::from_msgpack(in.to_msgpack()).value(), in) << in.to_json();
  }
  for (const auto& out : outputs) {
    EXPECT_EQ(OutputDelivery::from_json(out.to_json()).value(), out) << out.to_json();
    EXPECT_EQ(OutputDelivery::from_msgpack(out.to_msgpack()).value(), out) << out.to_json();
  }
}

TEST(OutputDelivery, DocumentAndDebugForms) {
  const auto inl = OutputDelivery::inline_value(Value::tensor({1}, {1}));
  const auto ref = OutputDelivery::reference(kLocal);
  // The document form sorts keys at every level, which puts delivery after data_ref but before
  // value. It also writes the tensor's floats with .0. The debug form shows the variant and its
  // field without any tag.
  EXPECT_EQ(inl.to_doc().to_json(),
            R"({"delivery":"Inline","value":{"data":{"shape":[1],"values":[1.0]},"type":"Tensor"}})");
  EXPECT_EQ(ref.to_doc().to_json(), R"({"data_ref":{"path":"/d","type":"Local"},"delivery":"Reference"})");
  EXPECT_EQ(inl.debug(), "Inline { value: Tensor { values: [1.0], shape: [1] } }");
  EXPECT_EQ(ref.debug(), "Reference { data_ref: Local { path: \"/d\" } }");
}

// ---------------------------------------------------------------- resolve

class Warnings final : public core::log::Sink {
 public:
  // Every level and target is enabled, so the sink receives all events logged while it is
  // installed.
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  // Events may come from any thread, so each line is appended under the mutex. The level is stored
  // as its integer, the 2 the expectations below match.
  void event(const core::log::Event& e) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::string(e.target) + " " + std::to_string(static_cast<int>(e.level)) + " " + e.message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The scope installs the capturing sink for its lifetime and clears the global sink when it ends.
// A nested scope would therefore leave the outer one without a sink once the inner one ends.
struct WarningScope {
  std::shared_ptr<Warnings> sink = std::make_shared<Warnings>();
  WarningScope() { core::log::set_sink(sink); }
  ~WarningScope() { core::log::set_sink(nullptr); }
};

TEST(InputSourceResolve, InlineSharesTheRecordsPayload) {
  core::testing_support::TempDir dir;
  core::LocalDataStore store(dir.path());
  const auto in = InputSource::inline_value(Value::tensor({1, 2}, {2}));
  auto r = in.resolve(store);
  ASSERT_TRUE(r.ok());
  // The resolved value must point at the record's own tensor storage, showing the inline payload
  // is shared rather than copied.
  EXPECT_EQ(r.value().shared_values().get(), in.as<InputSource::Inline>()->value.shared_values().get());
}

TEST(InputSourceResolve, ReadsStoredReferences) {
  core::testing_support::TempDir dir;
  core::LocalDataStore store(dir.path());
  const Value v = Value::tensor({0.25, 4}, {1, 2});
  const auto key = core::CacheKey::hash_data("input");
  auto local = store.put(key, v);
  ASSERT_TRUE(local.ok());
  // These are three ways to reach the same value: the Local reference store.put returned, a Cached
  // reference naming the key, and an Inline reference holding the value itself.
  for (const DataRef& ref : {local.value(), DataRef(DataRef::Cached{key}), DataRef(DataRef::Inline{v})}) {
    auto r = InputSource::reference(ref).resolve(store);
    ASSERT_TRUE(r.ok()) << ref.debug() << ": " << r.error().display();
    EXPECT_EQ(r.value(), v) << ref.debug();
  }
}

// A reference that cannot be read must fail the caller, not run the plan on
// an empty value; the warning stays.
TEST(InputSourceResolve, AnUnreadableReferenceFailsWithAWarning) {
  core::testing_support::TempDir dir;
  core::LocalDataStore store(dir.path());
  // These are S3, Stream and Zarr references, plus a Local path under the temporary directory that
  // was never written. Each must fail with a DataStore error and leave exactly one warning line.
  const std::vector<DataRef> refs = {DataRef::S3{"b", "k", std::nullopt},
                                     DataRef::Stream{"feed", core::StreamFormat::Csv},
                                     DataRef::Zarr{"b", "a", std::nullopt},
                                     DataRef::Local{(dir.path() / "missing.json").string()}};
  for (const auto& ref : refs) {
    // A fresh scope for each reference means each warning list holds only that resolve's line.
    WarningScope w;
    auto r = InputSource::reference(ref).resolve(store);
    ASSERT_FALSE(r.ok()) << ref.debug();
    EXPECT_EQ(r.error().kind(), core::VelaError::Kind::DataStore);
    // The warning embeds the error's display text, so it follows whatever the failure reports.
    EXPECT_EQ(w.sink->lines, std::vector<std::string>{"vela::protocol 2 Failed to resolve DataRef: " +
                                                      r.error().display()});
  }
  // The S3 case runs again with its text spelled out, which pins the exact message instead of only
  // matching display().
  WarningScope w;
  auto r = InputSource::reference(DataRef::S3{"b", "k", std::nullopt}).resolve(store);
  EXPECT_EQ(w.sink->lines, std::vector<std::string>{"vela::protocol 2 Failed to resolve DataRef: data store error: "
                                                    "Cannot get non-local DataRef from LocalDataStore"});
}

}  // namespace
}  // namespace vela::protocol
