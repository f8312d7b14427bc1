// What a filter declares about the data it takes or produces: an element
// type and, optionally, the dimensions. Schemas never leave the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::core {

enum class DataType : uint8_t { F64, F32, I64, Bool, Str, Bytes, Json };

// "f64", "f32", "i64", "bool", "str", "bytes", "json".
std::string_view display(DataType t);

// One axis: a fixed size, or a symbolic name that matches any size.
struct Dimension {
  bool named = false;
  uint64_t size = 0;  // when fixed
  std::string name;   // when named

  static Dimension fixed(uint64_t n) { return Dimension{false, n, {}}; }
  static Dimension named_axis(std::string n) { return Dimension{true, 0, std::move(n)}; }
  bool operator==(const Dimension&) const = default;
};

struct Schema {
  DataType dtype = DataType::F64;
  // Absent: any shape. Present and empty: a scalar. Outermost axis first.
  std::optional<std::vector<Dimension>> shape;

  // Symmetric: same dtype, and shapes that agree axis by axis where both are
  // declared (a named axis matches anything).
  bool is_compatible_with(const Schema& other) const;
  // "f64", "f64 (scalar)", "f64[2, 3]", "f32[batch, 3]".
  std::string display() const;
  bool operator==(const Schema&) const = default;
};

}  // namespace vela::core
