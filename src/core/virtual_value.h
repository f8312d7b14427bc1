// A run's slot for one node's output: the value itself with its inferred
// schema, or, once moved into a data store, the schema and the store key.
#pragma once

#include <optional>

#include "core/cache_key.h"
#include "core/schema.h"
#include "core/value.h"

namespace vela::core {

class VirtualValue {
 public:
  enum class Form : uint8_t { Materialized, Spilled };

  // Holds `value` with the schema inferred from its kind (the only place a
  // schema is inferred from data).
  static VirtualValue materialized(Value value);
  static VirtualValue spilled(Schema schema, CacheKey cache_key);
  // The schema `materialized` would infer for `value`.
  static Schema infer_schema(const Value& value);

  Form form() const { return form_; }
  bool is_materialized() const { return form_ == Form::Materialized; }
  const Schema& schema() const { return schema_; }
  // Materialized only.
  const Value& value() const { return value_; }
  // Spilled only.
  const CacheKey& cache_key() const { return key_; }

 private:
  VirtualValue(Form f, Schema s) : form_(f), schema_(std::move(s)) {}
  Form form_;
  Schema schema_;
  Value value_;
  CacheKey key_;
};

}  // namespace vela::core
