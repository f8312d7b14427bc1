// Work cut into slices on threads of their own.
#include "core/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace vela::core {
namespace {

TEST(OnSlices, EverySliceRunsOnceAndAFailureComesBackWhenAllHaveEnded) {
  constexpr size_t kThreads = 4;
  // A slice that throws, on a thread of its own or on the caller's (the
  // last), fails the call once every other slice has run to its end.
  for (const int failing : {-1, 0, 2, 3}) {
    SCOPED_TRACE(failing);
    std::vector<std::atomic<int>> runs(kThreads);
    std::vector<int> covered(100, 0);
    auto work = [&](size_t t, size_t begin, size_t end) {
      ++runs[t];
      for (size_t i = begin; i < end; ++i) ++covered[i];
      if (static_cast<int>(t) == failing) throw std::runtime_error("slice " + std::to_string(t));
    };
    if (failing < 0) {
      on_slices(covered.size(), kThreads, work);
    } else {
      try {
        on_slices(covered.size(), kThreads, work);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "slice " + std::to_string(failing));
      }
    }
    for (const auto& n : runs) EXPECT_EQ(n.load(), 1);
    EXPECT_EQ(covered, std::vector<int>(100, 1));
  }
}

}  // namespace
}  // namespace vela::core
