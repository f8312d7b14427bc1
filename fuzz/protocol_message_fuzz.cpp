// Feeds arbitrary bytes to both control-message readers. Whatever is accepted
// must write back, read again and write the same text; a worker's message
// must also survive its document form, and every accepted message has a
// debug form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/message.h"

using vela::protocol::CoordinatorToWorker;
using vela::protocol::WorkerToCoordinator;

namespace {

// A load figure beyond the 32-bit range reads as an infinity, which is
// written as null and is then refused: the one rewrite that may not read.
bool refused_infinity(const std::string& error) { return error.ends_with("expected f32"); }

template <class Msg>
void round_trip(const Msg& m, const std::string& text) {
  auto again = Msg::from_json(text);
  if (!again.ok()) {
    if (refused_infinity(again.error())) return;
    std::abort();
  }
  if (again->to_json() != m.to_json()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = CoordinatorToWorker::from_json(in); m.ok()) {
    if (m->name() != CoordinatorToWorker::kNames[m->index()]) std::abort();
    round_trip(*m, m->to_json());
  } else if (m.error().empty()) {
    std::abort();
  }
  if (auto m = WorkerToCoordinator::from_json(in); m.ok()) {
    round_trip(*m, m->to_json());
    round_trip(*m, m->to_doc().to_json());
    if (m->debug().empty()) std::abort();
  } else if (m.error().empty()) {
    std::abort();
  }
  return 0;
}
