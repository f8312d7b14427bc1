/*
 * Tests FilterLibrary, which maps node ids to shared filter handles and fitted states and also
 * answers the compiler as a FilterRegistry. Lookups by exact id return null or nullopt when
 * nothing matches, and replacing an entry leaves previously returned handles usable.
 */
#include "runtime/filter_library.h"

#include <gtest/gtest.h>

#include "runtime_support.h"

namespace vela::runtime {
namespace {

using namespace testing;

TEST(FilterLibrary, NewLibraryHoldsNothing) {
  FilterLibrary lib;
  EXPECT_EQ(lib.get("a"), nullptr);
  EXPECT_EQ(lib.get_state("a"), nullptr);
  EXPECT_FALSE(lib.meta("a").has_value());
  EXPECT_FALSE(lib.config_hash("a").has_value());
}

TEST(FilterLibrary, RegisterReplacesButEarlierHandlesStayValid) {
  FilterLibrary lib;
  auto first = constant(jstr("first"));
  auto second = constant(jstr("second"));
  lib.register_filter("a", first);
  // A handle from get shares ownership, so it still runs the first filter after that filter is
  // replaced and the test's own reference is dropped.
  core::FilterPtr held = lib.get("a");
  lib.register_filter("a", second);
  first.reset();

  EXPECT_EQ(lib.get("a").get(), second.get());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->forward(Value(), std::nullopt).value(), jstr("first"));
}

TEST(FilterLibrary, IdsAreExactBytes) {
  FilterLibrary lib;
  lib.register_filter("node", constant(Value()));
  lib.set_state("node", jstr("s"));
  // Ids are matched exactly, with no case folding or trimming of spaces.
  for (const char* other : {"Node", " node", "node ", "NODE"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(lib.get(other), nullptr);
    EXPECT_EQ(lib.get_state(other), nullptr);
    EXPECT_FALSE(lib.meta(other).has_value());
  }
}

TEST(FilterLibrary, StatesArePresentEvenWhenEmptyAndReplacedByLaterWrites) {
  FilterLibrary lib;
  lib.register_filter("a", constant(Value()));
  EXPECT_EQ(lib.get_state("a"), nullptr) << "registered but never written";

  // Writing Empty creates a state entry, so get_state then returns a non-null handle to an Empty
  // value.
  lib.set_state("a", Value());
  auto empty = lib.get_state("a");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->is_empty());

  lib.set_state("a", jstr("one"));
  auto one = lib.get_state("a");
  lib.set_state("a", jstr("two"));
  // Later writes replace the entry rather than change the value, so an earlier handle keeps "one".
  EXPECT_EQ(*one, jstr("one")) << "a handle keeps the value it was given";
  EXPECT_EQ(*lib.get_state("a"), jstr("two"));
}

TEST(FilterLibrary, AnswersTheCompilerFromTheFilterEachTime) {
  FilterLibrary lib;
  auto f = make_filter(core::FilterKind::Trainable);
  f->config = "k=1";
  int asked = 0;
  f->on_meta = [&] { ++asked; };
  lib.register_filter("a", f);
  const compiler::FilterRegistry& registry = lib;

  ASSERT_TRUE(registry.meta("a").has_value());
  EXPECT_EQ(registry.meta("a")->kind, core::FilterKind::Trainable);
  // Two meta calls asked the filter twice, which shows the metadata is not cached.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(registry.config_hash("a"), core::CacheKey::hash_data("k=1").bytes());
  f->config = "k=2";
  // config_hash hashes the filter's current config text, so changing it from k=1 to k=2 changes
  // the answer.
  EXPECT_EQ(registry.config_hash("a"), core::CacheKey::hash_data("k=2").bytes());
}

}  // namespace
}  // namespace vela::runtime
