/*
 * Builds a node's output slot in one of two forms: materialized keeps the value and derives its
 * schema from the value's kind and shape, while spilled keeps only a given schema and a store key.
 */
#include "core/virtual_value.h"

namespace vela::core {

Schema VirtualValue::infer_schema(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor: {
      std::vector<Dimension> dims;
      dims.reserve(value.shape().size());
      for (uint64_t n : value.shape()) dims.push_back(Dimension::fixed(n));
      return Schema{DataType::F64, std::move(dims)};
    }
    case Value::Kind::Json: return Schema{DataType::Json, std::nullopt};
    case Value::Kind::Bytes:
    case Value::Kind::Object: return Schema{DataType::Bytes, std::nullopt};
    // Empty gets the F64 type with no dimension list at all, unlike a tensor of shape [] whose
    // list is present but empty.
    case Value::Kind::Empty: return Schema{DataType::F64, std::nullopt};
  }
  return Schema{};
}

VirtualValue VirtualValue::materialized(Value value) {
  VirtualValue v(Form::Materialized, infer_schema(value));
  v.value_ = std::move(value);
  return v;
}

VirtualValue VirtualValue::spilled(Schema schema, CacheKey cache_key) {
  VirtualValue v(Form::Spilled, std::move(schema));
  v.key_ = cache_key;
  return v;
}

}  // namespace vela::core
