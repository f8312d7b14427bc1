/*
 * Renders a VelaError as text in two ways: display gives the user-facing sentence for each kind,
 * and debug gives a structured form with its payloads passed through debug_str. io_errno builds an
 * Io error from an errno code. Both renderers read the same slots, a_, b_ and step_, whose meaning
 * depends on the kind.
 */
#include "core/error.h"

#include <cstring>

#include "core/text.h"

namespace vela::core {

// strerror's text is copied into the error's std::string, so later calls to strerror don't change
// it.
VelaError VelaError::io_errno(int code) { return io(code, std::strerror(code)); }

std::string VelaError::display() const {
  switch (kind_) {
    case Kind::RequiresLabels: return "filter requires labels (y) but none were provided";
    case Kind::Cache: return "cache error: " + a_;
    case Kind::Compilation: return "compilation error: " + a_;
    case Kind::Execution: return "execution error at node `" + a_ + "`: " + b_;
    // A step of 7 with reason "plateau" gives "trial pruned at step 7: plateau".
    case Kind::Pruned: return "trial pruned at step " + std::to_string(step_) + ": " + a_;
    case Kind::SchemaMismatch: return "schema mismatch: expected " + a_ + ", got " + b_;
    case Kind::NodeNotFound: return "node `" + a_ + "` not found in graph";
    case Kind::CycleDetected: return "cycle detected in graph";
    case Kind::Serialization: return "serialization error: " + a_;
    case Kind::DataStore: return "data store error: " + a_;
    case Kind::Io: return "io error: " + a_;
    case Kind::Other: return a_;
  }
  return a_;
}

std::string VelaError::debug() const {
  using text::debug_str;
  auto one = [&](const char* name) { return std::string(name) + "(" + debug_str(a_) + ")"; };
  switch (kind_) {
    case Kind::RequiresLabels: return "RequiresLabels";
    case Kind::Cache: return one("Cache");
    case Kind::Compilation: return one("Compilation");
    case Kind::Execution:
      return "Execution { node_id: " + debug_str(a_) + ", message: " + debug_str(b_) + " }";
    case Kind::Pruned: return "Pruned { step: " + std::to_string(step_) + ", reason: " + debug_str(a_) + " }";
    case Kind::SchemaMismatch:
      return "SchemaMismatch { expected: " + debug_str(a_) + ", got: " + debug_str(b_) + " }";
    case Kind::NodeNotFound: return one("NodeNotFound");
    case Kind::CycleDetected: return "CycleDetected";
    case Kind::Serialization: return one("Serialization");
    case Kind::DataStore: return one("DataStore");
    case Kind::Io:
      // Io keeps the errno code in step_. io_code casts it back through int64_t, so a negative
      // code round-trips.
      return "Io(Os { code: " + std::to_string(io_code()) + ", message: " + debug_str(a_) + " })";
    case Kind::Other: return one("Other");
  }
  return {};
}

}  // namespace vela::core
