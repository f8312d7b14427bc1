// The Python program that a worker's child interpreter runs: it holds the
// plan's unpickled filters and answers one JSON line per command line.
#pragma once

#include <string_view>

namespace vela::worker {

// The whole program text, passed to the interpreter after "-c".
std::string_view driver_program();

}  // namespace vela::worker
