// The Python program that a worker's child interpreter runs: it holds the
// plan's unpickled filters and answers one JSON line per command line.
#pragma once

#include <string_view>

namespace vela::worker {

// The whole program text, passed to the interpreter after "-c".
std::string_view driver_program();

// What the module says of a filter's return it cannot convert; the
// program's refusals carry the same text.
inline constexpr std::string_view kCannotConvert =
    "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string.";

// The key of the object the program (or the worker, for JSON text a filter
// returned) puts in a JSON document for an object that must travel pickled:
// {"__pickle_b64__": base64 of its pickle}, that one member alone. A dict of
// the user's that holds the key travels pickled itself, so data never reads
// as a marker.
inline constexpr std::string_view kPickledMarker = "__pickle_b64__";

}  // namespace vela::worker
