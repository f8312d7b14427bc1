// Feeds arbitrary bytes to both Value readers. Whatever is accepted must
// write back and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/value.h"

using vela::core::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = Value::from_msgpack(in); v.ok()) {
    auto again = Value::from_msgpack(v->to_msgpack());
    if (!again.ok()) std::abort();
    // NaN never equals itself; compare the bytes instead.
    if (again->to_msgpack() != v->to_msgpack()) std::abort();
  }
  if (auto v = Value::from_json(in); v.ok()) {
    std::string text = v->to_json();
    auto again = Value::from_json(text);
    if (!again.ok() || again->to_json() != text) std::abort();
  }
  return 0;
}
