#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace vela::testing_support {

// A wait of these tests bounds only a hang: what takes a second alone takes
// minutes on a machine many times oversubscribed, and no test fails for it.
inline constexpr std::chrono::seconds kHang{600};

// `call()` on a thread of its own, given up to kHang: a call still waiting
// then (for what the test never lets come) fails the test, and `unstick`
// ends its wait.
template <class Call>
auto within_hang(Call call, const std::function<void()>& unstick) {
  auto waiting = std::async(std::launch::async, std::move(call));
  if (waiting.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for what never comes";
    unstick();
  }
  return waiting.get();
}

}  // namespace vela::testing_support
