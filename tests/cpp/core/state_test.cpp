/*
 * Tests MemoryStateStore: keys are distinct byte strings, values already read survive later
 * changes, a failure inside a store call poisons the store, and many threads can use one store at
 * once. Global operator new is replaced by a thread-local countdown that can throw bad_alloc at a
 * chosen allocation. This is the only shown way to make a store operation fail while it holds its
 * lock. Other threads allocate normally during the concurrency test.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Allocation failure on demand, for this thread only: the one way a store
// operation can fail while it holds its lock.
namespace {
// -1 never fails. 0 fails the next allocation. N greater than 0 lets N allocations through and
// fails the one after. For example, 2 decrements to 1, then to 0, and the third call throws.
thread_local int g_allocs_until_failure = -1;
}  // namespace

void* operator new(std::size_t n) {
  if (g_allocs_until_failure == 0) {
    // The countdown is reset before throwing, so only one allocation fails and the unwinding and
    // later code can allocate again.
    g_allocs_until_failure = -1;
    throw std::bad_alloc();
  }
  if (g_allocs_until_failure > 0) --g_allocs_until_failure;
  // malloc(0) may return null, so a zero-byte request asks for one byte instead of being reported
  // as a failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free to pair with the malloc in the replaced operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vela::core {
namespace {

Value num(double v) { return Value::tensor({v}, {1}); }

// The keys are sorted, so comparisons do not depend on the order keys() returns them in.
std::vector<std::string> sorted_keys(const StateStore& s) {
  auto k = s.keys();
  EXPECT_TRUE(k.ok());
  std::vector<std::string> v = k.value();
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MemoryStateStoreTest, EntriesAreNamedByExactBytes) {
  auto store = std::make_shared<MemoryStateStore>();
  StateStore& s = *store;
  EXPECT_TRUE(sorted_keys(s).empty());
  // A missing key reads as a null pointer, not an error. Removing a missing key and clearing an
  // empty store both succeed.
  EXPECT_EQ(s.get("a").value(), nullptr);
  EXPECT_TRUE(s.remove("a").ok());
  EXPECT_TRUE(s.clear().ok());

  ASSERT_TRUE(s.set("a", num(1)).ok());
  ASSERT_TRUE(s.set("A", num(2)).ok());
  // The empty string is an accepted key, and "a" and "A" stay separate entries.
  ASSERT_TRUE(s.set("", num(3)).ok());
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"", "A", "a"}));
  EXPECT_EQ(*s.get("a").value(), num(1));
  EXPECT_EQ(*s.get("A").value(), num(2));
  EXPECT_EQ(*s.get("").value(), num(3));

  ASSERT_TRUE(s.set("a", num(4)).ok());
  EXPECT_EQ(*s.get("a").value(), num(4));
  EXPECT_EQ(sorted_keys(s).size(), 3u);

  ASSERT_TRUE(s.remove("A").ok());
  EXPECT_EQ(s.get("A").value(), nullptr);
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"", "a"}));

  ASSERT_TRUE(s.clear().ok());
  EXPECT_TRUE(sorted_keys(s).empty());
  ASSERT_TRUE(s.set("b", num(5)).ok());
  EXPECT_EQ(sorted_keys(s), (std::vector<std::string>{"b"}));
}

TEST(MemoryStateStoreTest, HeldValuesOutliveLaterChanges) {
  MemoryStateStore s;
  const struct {
    const char* name;
    void (*change)(MemoryStateStore&);
  } cases[] = {
      {"set", [](MemoryStateStore& st) { ASSERT_TRUE(st.set("x", num(2)).ok()); }},
      {"remove", [](MemoryStateStore& st) { ASSERT_TRUE(st.remove("x").ok()); }},
      {"clear", [](MemoryStateStore& st) { ASSERT_TRUE(st.clear().ok()); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.set("x", Value::tensor(std::vector<double>(1000, 1.5), {1000})).ok());
    // held shares ownership of the stored value. After the change it must still point to all 1000
    // elements.
    std::shared_ptr<const Value> held = s.get("x").value();
    c.change(s);
    ASSERT_NE(held, nullptr) << c.name;
    EXPECT_EQ(held->values().size(), 1000u) << c.name;
    EXPECT_EQ(held->values()[999], 1.5) << c.name;
  }
}

TEST(MemoryStateStoreTest, FailureUnderTheLockPoisonsTheStore) {
  MemoryStateStore s;
  ASSERT_TRUE(s.set("a", num(1)).ok());
  // keys() allocates its result under the lock.
  bool threw = false;
  // 0 makes the very first allocation inside keys() throw.
  g_allocs_until_failure = 0;
  try {
    (void)s.keys();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_allocs_until_failure = -1;
  ASSERT_TRUE(threw);
  // Once poisoned, every operation throws std::logic_error instead of returning a Result,
  // including reads that do not change anything.
  for (auto op : std::vector<void (*)(MemoryStateStore&)>{
           [](MemoryStateStore& st) { (void)st.get("a"); },
           [](MemoryStateStore& st) { (void)st.set("b", num(2)); },
           [](MemoryStateStore& st) { (void)st.remove("a"); },
           [](MemoryStateStore& st) { (void)st.clear(); },
           [](MemoryStateStore& st) { (void)st.keys(); },
       }) {
    try {
      op(s);
      ADD_FAILURE() << "a poisoned store answered";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "MemoryStateStore poisoned");
    }
  }
}

TEST(MemoryStateStoreTest, ManyThreadsAtOnce) {
  auto store = std::make_shared<MemoryStateStore>();
  constexpr int kThreads = 8, kRounds = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([store, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Names cycle through n0 to n15, and the tag is the same index. Any thread writing a name
        // therefore writes identical content, which is what the check in the get case relies on.
        const std::string name = "n" + std::to_string((r + t) % 16);
        const double tag = static_cast<double>((r + t) % 16);
        // Each thread's rounds go set, set, get, remove, keys. A clear also runs when r % 97 == 4
        // on a keys round, that is, when r is 4 more than a multiple of 485, such as 4 or 489.
        switch (r % 5) {
          case 0:
          case 1: ASSERT_TRUE(store->set(name, Value::tensor({tag, tag}, {2})).ok()); break;
          case 2: {
            auto v = store->get(name);
            ASSERT_TRUE(v.ok());
            // Whoever wrote a name wrote the same content.
            if (v.value()) ASSERT_EQ(v.value()->values()[1], tag);
            break;
          }
          case 3: ASSERT_TRUE(store->remove(name).ok()); break;
          case 4:
            if (r % 97 == 4) ASSERT_TRUE(store->clear().ok());
            ASSERT_TRUE(store->keys().ok());
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto keys = store->keys().value();
  // Only 16 distinct names exist, and with all threads joined, every listed key must still read
  // back as non-null.
  EXPECT_LE(keys.size(), 16u);
  for (const auto& k : keys) EXPECT_NE(store->get(k).value(), nullptr);
}

}  // namespace
}  // namespace vela::core
