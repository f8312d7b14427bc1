#pragma once

#include <chrono>

namespace vela::testing_support {

// A wait of these tests bounds only a hang: what takes a second alone takes
// minutes on a machine many times oversubscribed, and no test fails for it.
inline constexpr std::chrono::seconds kHang{600};

}  // namespace vela::testing_support
