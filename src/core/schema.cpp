/*
 * Maps each element type to its short name and implements the two Schema operations: a
 * compatibility test that compares dtypes and then walks both shapes axis by axis, and a text
 * rendering of the type and shape.
 */
#include "core/schema.h"

#include "core/text.h"

namespace vela::core {

std::string_view display(DataType t) {
  static constexpr std::string_view kNames[] = {"f64", "f32", "i64", "bool", "str", "bytes", "json"};
  // Indexes by the enum's underlying value, so the table order must follow the DataType
  // declaration order.
  return kNames[static_cast<size_t>(t)];
}

bool Schema::is_compatible_with(const Schema& other) const {
  if (dtype != other.dtype) return false;
  if (!shape || !other.shape) return true;
  if (shape->size() != other.shape->size()) return false;
  for (size_t k = 0; k < shape->size(); ++k) {
    const Dimension& a = (*shape)[k];
    const Dimension& b = (*other.shape)[k];
    // A named axis on either side skips the size check, so [batch, 3] matches [7, 3].
    if (a.named || b.named) continue;
    if (a.size != b.size) return false;
  }
  return true;
}

std::string Schema::display() const {
  std::string out(core::display(dtype));
  if (!shape) return out;
  if (shape->empty()) return out + " (scalar)";
  out += "[";
  for (size_t k = 0; k < shape->size(); ++k) {
    if (k) out += ", ";
    const Dimension& d = (*shape)[k];
    if (d.named)
      out += d.name;
    else
      text::append_u64(out, d.size);
  }
  out += "]";
  return out;
}

}  // namespace vela::core
