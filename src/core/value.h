// The data item that flows between filters, with its three wire forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/doc.h"
#include "core/encoding.h"

namespace vela::core {

class CacheKey;

class Value {
 public:
  // From this many tensor elements on, the JSON writers format the elements
  // on several threads; the text is the same.
  static constexpr size_t kParallelJsonMin = 65536;

  enum class Kind : uint8_t { Tensor, Json, Bytes, Object, Empty };
  static constexpr std::string_view kNames[] = {"Tensor", "Json", "Bytes", "Object", "Empty"};

  Value() = default;  // Empty
  static Value tensor(std::vector<double> values, std::vector<uint64_t> shape);
  // Shares an existing values holder.
  static Value tensor_shared(std::shared_ptr<const std::vector<double>> values, std::vector<uint64_t> shape);
  static Value json(Doc doc);
  static Value bytes(std::vector<uint8_t> b);
  static Value object(std::vector<uint8_t> b);
  static Value empty() { return Value(); }

  Kind kind() const { return kind_; }
  bool is_tensor() const { return kind_ == Kind::Tensor; }
  bool is_empty() const { return kind_ == Kind::Empty; }

  // Tensor payload (valid for Tensor only).
  const std::vector<double>& values() const { return *values_; }
  const std::shared_ptr<const std::vector<double>>& shared_values() const { return values_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  // Json payload.
  const Doc& doc() const { return *doc_; }
  // Bytes / Object payload.
  const std::vector<uint8_t>& data() const { return *bytes_; }

  // Tensor: element count; Json: compact text length; Bytes/Object: bytes.
  uint64_t size() const;
  // False for a tensor holding NaN or an infinity, which the JSON form
  // cannot carry (it writes them as null, which does not read back); the
  // MessagePack form carries every value exactly.
  bool all_finite() const;
  // False for a tensor with dimensions whose numbers do not fill them (a
  // shape of [2, 2] holding 3 values): it stands for no value at all. A
  // tensor without dimensions is a flat run of any length.
  bool fills_shape() const;
  // "Tensor(shape=[2, 3], len=6)", "Json({...})", "Bytes(len=0)", "Empty".
  std::string display() const;
  std::string debug() const;

  // Wire forms.
  void write_json(std::string& out) const;
  std::string to_json() const { return to_json_text(*this); }
  // CacheKey::hash_data of the JSON text, without joining a tensor's text
  // into one string: its slices go to the digest as they were formatted.
  CacheKey json_key() const;
  Doc to_doc() const;
  // As to_doc, but a tensor's NaN and infinities stay floats in "values"
  // (to_doc makes them null, as JSON does): a join hands its members on so.
  Doc to_exact_doc() const;
  void write_msgpack(MpWriter& w) const;
  std::string to_msgpack() const { return to_msgpack_bytes(*this); }

  // What stores and transfers of a single value hold: the JSON text, or the
  // MessagePack bytes of a value the JSON form cannot carry, so that text
  // stays the form wherever it carries the value. from_stored reads either.
  std::string to_stored() const { return all_finite() ? to_json() : to_msgpack(); }
  static Result<Value, std::string> from_stored(std::string_view bytes);

  // Reads a value embedded at node `i` (throws DeError inside a read).
  static Value read(const De& de, uint32_t i);
  static Result<Value, std::string> from_json(std::string_view text);
  static Result<Value, std::string> from_msgpack(std::string_view bytes);

  // Same variant and equal payloads (NaN never equals itself).
  bool operator==(const Value& o) const;

 private:
  Doc doc_form(bool exact) const;
  Kind kind_ = Kind::Empty;
  std::shared_ptr<const std::vector<double>> values_;
  std::vector<uint64_t> shape_;
  std::shared_ptr<const Doc> doc_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace vela::core
