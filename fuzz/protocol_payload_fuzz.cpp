// Feeds arbitrary bytes to the JSON and MessagePack readers of the payload
// records (plan, filter, mode, input source, output delivery). For each:
// - reading with long float arrays packed must give what reading without
//   packing gives: the same record, or the same failure text;
// - whatever is accepted must write back and read again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/payload.h"

namespace {

using vela::core::De;
using vela::core::DeError;
using vela::core::Result;

// The general path alone: no packed arrays, as a nested record is read.
template <class T>
Result<T, std::string> read_unpacked(std::string_view in, bool msgpack) {
  auto tree = msgpack ? vela::core::scan_msgpack(in) : vela::core::scan_json(in);
  if (!tree.ok()) return std::move(tree).error();
  try {
    De de(tree.value());
    return T::read(msgpack ? de : de.buffered(), 0);
  } catch (DeError& e) {
    return std::move(e.msg);
  }
}

template <class T>
std::string written(const T& r, bool msgpack) {
  return msgpack ? r.to_msgpack() : r.to_json();
}

template <class T>
void check(std::string_view in, bool msgpack) {
  auto got = msgpack ? T::from_msgpack(in) : T::from_json(in);
  auto plain = read_unpacked<T>(in, msgpack);
  if (got.ok() != plain.ok()) std::abort();
  if (!got.ok()) {
    if (got.error() != plain.error()) std::abort();
    return;
  }
  const std::string out = written(got.value(), msgpack);
  if (out != written(plain.value(), msgpack)) std::abort();
  auto again = msgpack ? T::from_msgpack(out) : T::from_json(out);
  if (!again.ok() || written(again.value(), msgpack) != out) std::abort();
}

template <class T>
void check_both(std::string_view in) {
  check<T>(in, false);
  check<T>(in, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_both<vela::protocol::SerializedPlan>(in);
  check_both<vela::protocol::SerializedFilter>(in);
  check_both<vela::protocol::ExecutionMode>(in);
  check_both<vela::protocol::InputSource>(in);
  check_both<vela::protocol::OutputDelivery>(in);
  return 0;
}
