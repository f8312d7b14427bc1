// The globals (classes and functions, by module and name) a pickle refers
// to, read from its opcodes without loading it: a value whose pickle names
// nothing that needs the user's code goes to a worker as it is, and only the
// rest is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vela::core {

struct PickleGlobal {
  std::string module;
  std::string name;  // may be dotted (a nested class) from protocol 4 on
  bool operator==(const PickleGlobal&) const = default;
};

struct PickleGlobals {
  int protocol = 0;                   // from the PROTO opcode; 0 without one
  std::vector<PickleGlobal> globals;  // each once, in the order first named
};

// The globals named by GLOBAL, INST and STACK_GLOBAL opcodes (protocols 0 to
// 5). Nothing when the scan cannot be sure of them: an opcode it does not
// know, extension codes (named through a registry), persistent ids,
// out-of-band buffers, a STACK_GLOBAL whose operands are not plainly
// strings, data cut short or a length field beyond the data. Data opcodes are
// stepped over by their length, so a large blob costs nothing to scan.
std::optional<PickleGlobals> pickle_globals(std::span<const uint8_t> data);

}  // namespace vela::core
