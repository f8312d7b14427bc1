// Tokens for the workers that tests and benches serve.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vela::worker::testing_support {

// A token for one worker a test serves: `start` (characters the test wants
// carried) followed by 32 random hex digits, so that no other local user
// can guess it while the worker listens.
inline std::string fresh_token(std::string_view start = "") {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device entropy;
  std::string token(start);
  for (int i = 0; i < 4; ++i)
    for (uint32_t bits = entropy(), j = 0; j < 8; ++j, bits >>= 4) token += kHex[bits & 15];
  return token;
}

}  // namespace vela::worker::testing_support
