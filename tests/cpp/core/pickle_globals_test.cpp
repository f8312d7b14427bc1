// The globals a pickle names, read from its opcodes without loading it.
#include "core/pickle_globals.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vela::core {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Views the string's bytes as unsigned bytes for pickle_globals. The result is empty when the scan
// cannot say which globals the pickle names.
std::optional<PickleGlobals> scan(std::string_view bytes) {
  return pickle_globals(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The expected globals are a module and a name. A nested class keeps its dotted name as a single
// name.
const PickleGlobal kBasket{"shop.models", "Basket"};
const PickleGlobal kItem{"shop.models", "Basket.Item"};

// Made by Python's pickle.dumps at the protocol named, with class Basket
// (and Basket.Item nested in it) in a module shop.models.
const auto kInstanceP4 =
    "\x80\x04\x95.\x00\x00\x00\x00\x00\x00\x00}\x94\x8c\x01k\x94\x8c\x0bshop.models\x94\x8c\x06"
    "Basket\x94\x93\x94)\x81\x94}\x94\x8c\x01n\x94K\x03sbs."sv;

// Each case gives pickle bytes, the protocol the scan must report and the globals it must list, in
// order. Plain data lists no globals.
TEST(PickleGlobals, NamesTheGlobalsOfPicklesPythonMakes) {
  const struct {
    const char* what;
    std::string_view bytes;
    int protocol;
    std::vector<PickleGlobal> globals;
  } cases[] = {
      {"plain data, protocol 0", "(dp0\nVa\np1\n(lp2\nI1\naF2.5\naVx\np3\naNaI01\nasVb\np4\n(I1\nI2\ntp5\ns."sv, 0, {}},
      {"plain data, protocol 2",
       "\x80\x02}q\x00(X\x01\x00\x00\x00"
       "aq\x01]q\x02(K\x01G@\x04\x00\x00\x00\x00\x00\x00X\x01\x00\x00\x00xq\x03N\x88"
       "eX\x01\x00\x00\x00"
       "bq\x04K\x01K\x02\x86q\x05u."sv,
       2,
       {}},
      {"plain data, protocol 5",
       "\x80\x05\x95(\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01"
       "a\x94]\x94(K\x01G@\x04\x00\x00\x00\x00\x00\x00\x8c\x01x\x94N\x88"
       "e\x8c\x01"
       "b\x94K\x01K\x02\x86\x94u."sv,
       5,
       {}},
      {"an instance in a dict, protocol 0",
       "(dp0\nVk\np1\nccopy_reg\n_reconstructor\np2\n(cshop.models\nBasket\np3\nc__builtin__\nobject\np4\nNtp5\nRp6\n("
       "dp7\nVn\np8\nI3\nsbs."sv,
       0,
       {{"copy_reg", "_reconstructor"}, kBasket, {"__builtin__", "object"}}},
      {"an instance in a dict, protocol 2",
       "\x80\x02}q\x00X\x01\x00\x00\x00kq\x01"
       "cshop.models\nBasket\nq\x02)\x81q\x03}q\x04X\x01\x00\x00\x00nq\x05K\x03sbs."sv,
       2,
       {kBasket}},
      {"an instance in a dict, protocol 4", kInstanceP4, 4, {kBasket}},
      {"an instance in a dict, protocol 5",
       "\x80\x05\x95.\x00\x00\x00\x00\x00\x00\x00}\x94\x8c\x01k\x94\x8c\x0bshop.models\x94\x8c\x06"
       "Basket\x94\x93\x94)\x81\x94}\x94\x8c\x01n\x94K\x03sbs."sv,
       5,
       {kBasket}},
      {"a nested class",
       "\x80\x04\x95\x22\x00\x00\x00\x00\x00\x00\x00\x8c\x0bshop.models\x94\x8c\x0b"
       "Basket.Item\x94\x93\x94)\x81\x94."sv,
       4,
       {kItem}},
      {"the same class twice, the second time from the memo",
       "\x80\x04\x95"
       "8\x00\x00\x00\x00\x00\x00\x00]\x94(\x8c\x0bshop.models\x94\x8c\x06"
       "Basket\x94\x93\x94)\x81\x94}\x94\x8c\x01n\x94K\x03sbh\x03)\x81\x94}\x94h\x06K\x03sbe."sv,
       4,
       {kBasket}},
      {"two classes of one module, its name memoised",
       "\x80\x04\x95@\x00\x00\x00\x00\x00\x00\x00]\x94(\x8c\x0bshop.models\x94\x8c\x06"
       "Basket\x94\x93\x94)\x81\x94}\x94\x8c\x01n\x94K\x03sbh\x01\x8c\x0b"
       "Basket.Item\x94\x93\x94)\x81\x94"
       "e."sv,
       4,
       {kBasket, kItem}},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = scan(c.bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->protocol, c.protocol);
    // A class fetched again from the memo is not listed a second time, so the repeat case expects
    // Basket only once.
    EXPECT_EQ(got->globals, c.globals);
  }
}

// Writes n as eight little-endian bytes; for example, 6 gives byte 6 followed by seven zero bytes.
std::string le64(uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Each case pushes the module and class name with different opcodes or memo forms, and every one
// must yield the same global.
TEST(PickleGlobals, ReadsEveryFormOfTheNames) {
  // A megabyte of bytes that would read as opcodes, stepped over by its length.
  const std::string blob(1 << 20, 'c');
  // Each blob sits behind an eight-byte length, so the scanner must step over those bytes rather
  // than read them. The only global expected is shop.Basket from the end of the pickle.
  const std::string big = "\x80\x05\x8e"s + le64(blob.size()) + blob + "\x96"s + le64(blob.size()) + blob +
                          "\x8c\x04shop\x94\x8c\x06"
                          "Basket\x94\x93."s;
  const struct {
    const char* what;
    std::string bytes;
    std::vector<PickleGlobal> globals;
  } cases[] = {
      {"INST", "(ishop.models\nBasket\n."s, {kBasket}},
      {"quoted and raw-unicode-escape text", "S'shop.models'\nVBasket\n\x93."s, {kBasket}},
      {"byte strings", "U\x0bshop.modelsT\x06\x00\x00\x00"
                       "Basket\x93."s,
       {kBasket}},
      {"BINUNICODE and BINUNICODE8", "X\x0b\x00\x00\x00shop.models\x8d"s + le64(6) + "Basket\x93."s, {kBasket}},
      {"PUT and GET with decimal keys", "Vshop.models\np7\n0VBasket\np8\n0g7\ng8\n\x93."s, {kBasket}},
      {"LONG_BINPUT and LONG_BINGET",
       "Vshop.models\nr\x00\x01\x00\x00"
       "0VBasket\nq\x02j\x00\x01\x00\x00h\x02\x93."s,
       {kBasket}},
      {"large blobs before the name", big, {{"shop", "Basket"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = scan(c.bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->globals, c.globals);
  }
}

// Each case has an opcode whose globals the bytes cannot settle, or data that is malformed or cut
// short. The scan must return nothing rather than a partial or guessed list.
TEST(PickleGlobals, UnsureWhenTheBytesDoNotTellTheGlobals) {
  // The largest 64-bit length, far beyond any data that follows, must be refused.
  const std::string huge = le64(~uint64_t{0});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"EXT1", "\x80\x02\x82\x01."s},
      {"EXT2", "\x80\x02\x83\x01\x00."s},
      {"EXT4", "\x80\x02\x84\x01\x00\x00\x00."s},
      {"a persistent id", "Pkey\n."s},
      {"a binary persistent id", "\x80\x02K\x01Q."s},
      {"an out-of-band buffer", "\x80\x05\x97."s},
      {"an opcode no protocol has", "\x80\x05\xff."s},
      {"STACK_GLOBAL on something other than text", "\x80\x04N\x8c\x01x\x93."s},
      {"STACK_GLOBAL on a memo entry that is no text", "\x80\x04N\x94\x8c\x01x\x94h\x00h\x01\x93."s},
      {"STACK_GLOBAL on an empty stack", "\x80\x04\x93."s},
      {"a BINUNICODE8 length beyond the data", "\x80\x04\x8d"s + huge + "x."s},
      {"a BINBYTES8 length beyond the data", "\x80\x04\x8e"s + huge + "x."s},
      {"a FRAME length beyond the data", "\x80\x04\x95"s + huge + "N."s},
      {"a negative BINSTRING length", "T\xff\xff\xff\xffx."s},
      {"a negative LONG4 length", "\x80\x02\x8b\xff\xff\xff\xffx."s},
      {"a memo entry replaced by a class before it is read again",
       "\x80\x02Vshop.models\nq\x01VBasket\nq\x02\x93q\x01"
       "0h\x01h\x02\x93."s},
      {"MEMOIZE and PUT mixed", "\x80\x04N\x94Nq\x00."s},
      {"unquoted STRING", "Sshop\n."s},
      {"no STOP", "\x80\x04N"s},
      {"empty", ""s},
  };
  // has_value() false means the scan declined to answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(scan(c.bytes).has_value());
  }
  // Every cut of a real pickle.
  for (size_t n = 0; n < kInstanceP4.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(scan(kInstanceP4.substr(0, n)).has_value());
  }
}

}  // namespace
}  // namespace vela::core
