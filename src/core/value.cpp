#include "core/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/cache_key.h"
#include "core/text.h"
#include "core/util.h"

namespace vela::core {

Value Value::tensor(std::vector<double> values, std::vector<uint64_t> shape) {
  return tensor_shared(std::make_shared<const std::vector<double>>(std::move(values)), std::move(shape));
}

Value Value::tensor_shared(std::shared_ptr<const std::vector<double>> values, std::vector<uint64_t> shape) {
  Value v;
  v.kind_ = Kind::Tensor;
  v.values_ = std::move(values);
  v.shape_ = std::move(shape);
  return v;
}

Value Value::json(Doc doc) {
  Value v;
  v.kind_ = Kind::Json;
  v.doc_ = std::make_shared<const Doc>(std::move(doc));
  return v;
}

Value Value::bytes(std::vector<uint8_t> b) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(b));
  return v;
}

Value Value::object(std::vector<uint8_t> b) {
  Value v = bytes(std::move(b));
  v.kind_ = Kind::Object;
  return v;
}

uint64_t Value::size() const {
  switch (kind_) {
    case Kind::Tensor: return values_->size();
    case Kind::Json: return doc_->to_json().size();
    case Kind::Bytes:
    case Kind::Object: return bytes_->size();
    case Kind::Empty: return 0;
  }
  return 0;
}

bool Value::all_finite() const {
  if (kind_ != Kind::Tensor) return true;
  // An element is NaN or infinite when its exponent bits are all set; the
  // loop has no branch, so it runs vectorised at memory speed.
  constexpr uint64_t kExponent = 0x7ff0000000000000;
  uint64_t non_finite = 0;
  for (const double d : *values_) non_finite |= static_cast<uint64_t>((std::bit_cast<uint64_t>(d) & kExponent) == kExponent);
  return non_finite == 0;
}

bool Value::fills_shape() const {
  if (kind_ != Kind::Tensor || shape_.empty()) return true;
  // A zero dimension holds nothing, whatever the product of the others.
  if (std::find(shape_.begin(), shape_.end(), 0) != shape_.end()) return values_->empty();
  uint64_t n = 1;
  for (const uint64_t d : shape_)
    if (__builtin_mul_overflow(n, d, &n)) return false;
  return n == values_->size();
}

std::string Value::display() const {
  switch (kind_) {
    case Kind::Tensor: {
      std::string s = "Tensor(shape=[";
      for (size_t k = 0; k < shape_.size(); ++k) {
        if (k) s += ", ";
        text::append_u64(s, shape_[k]);
      }
      s += "], len=";
      text::append_u64(s, values_->size());
      return s + ")";
    }
    case Kind::Json: return "Json(" + doc_->to_json() + ")";
    case Kind::Bytes: return "Bytes(len=" + std::to_string(bytes_->size()) + ")";
    case Kind::Object: return "Object(len=" + std::to_string(bytes_->size()) + ")";
    case Kind::Empty: return "Empty";
  }
  return {};
}

std::string Value::debug() const {
  auto byte_list = [&] {
    std::string s = "[";
    for (size_t k = 0; k < bytes_->size(); ++k) {
      if (k) s += ", ";
      text::append_u64(s, (*bytes_)[k]);
    }
    return s + "]";
  };
  switch (kind_) {
    case Kind::Tensor: {
      std::string s = "Tensor { values: [";
      for (size_t k = 0; k < values_->size(); ++k) {
        if (k) s += ", ";
        text::append_debug_f64(s, (*values_)[k]);
      }
      s += "], shape: [";
      for (size_t k = 0; k < shape_.size(); ++k) {
        if (k) s += ", ";
        text::append_u64(s, shape_[k]);
      }
      return s + "] }";
    }
    case Kind::Json: return "Json(" + doc_->debug() + ")";
    case Kind::Bytes: return "Bytes(" + byte_list() + ")";
    case Kind::Object: return "Object(" + byte_list() + ")";
    case Kind::Empty: return "Empty";
  }
  return {};
}

namespace {

void write_byte_array_json(std::string& out, const std::vector<uint8_t>& b) {
  out.push_back('[');
  for (size_t k = 0; k < b.size(); ++k) {
    if (k) out.push_back(',');
    text::append_u64(out, b[k]);
  }
  out.push_back(']');
}

// Appends elements [k, k + n) of v as they stand in the "values" array: a
// comma before each but the array's first. Elements are written straight
// into the string a block at a time: grown by the most a block can take,
// then cut to what it took.
void append_json_values(std::string& out, const double* v, size_t k, size_t n) {
  constexpr size_t kBlock = 512;
  for (size_t end = k + n; k < end; k += kBlock) {
    const size_t m = std::min(kBlock, end - k);
    const size_t at = out.size();
    out.resize(at + 1 + m * text::kJsonF64ListItem + text::kJsonF64Max);
    char* p = out.data() + at;
    if (k) *p++ = ',';
    p = text::write_json_f64_list(p, v + k, m);
    out.resize(static_cast<size_t>(p - out.data()));
  }
}

// Upper bound of the text append_json_values gives for n elements.
size_t json_values_room(size_t n) { return n * text::kJsonF64ListItem + text::kJsonF64Max + 1; }

// Threads to format n elements on: one below the parallel threshold, else
// one per 16384 elements, at most the machine's cores and 8.
size_t json_threads(size_t n) {
  if (n < Value::kParallelJsonMin) return 1;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(n / 16384, 1, std::min<size_t>(cores, 8));
}

// The text of a tensor around its elements, but for the closing brace of
// the whole value.
constexpr std::string_view kTensorHead = "{\"type\":\"Tensor\",\"data\":{\"values\":[";
std::string tensor_tail(const std::vector<uint64_t>& shape) {
  std::string out = "],\"shape\":[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) out.push_back(',');
    text::append_u64(out, shape[k]);
  }
  out += "]}";
  return out;
}

// The elements' text in `threads` contiguous slices, each formatted into its
// own text on its own thread.
std::vector<std::string> json_value_slices(const double* v, size_t n, size_t threads) {
  std::vector<std::string> slices(threads);
  on_slices(n, threads, [&](size_t t, size_t begin, size_t end) {
    slices[t].reserve(json_values_room(end - begin));
    append_json_values(slices[t], v, begin, end - begin);
  });
  return slices;
}

}  // namespace

CacheKey Value::json_key() const {
  KeyHasher h;
  if (kind_ != Kind::Tensor) {
    const std::string text = to_json();
    h.begin_part(text.size());
    h.update(text);
    return h.finish();
  }
  // The length goes before the text, and only formatting the elements tells
  // it: the slices are formatted first (on several threads when large), then
  // fed in order, never joined.
  const std::string tail = tensor_tail(shape_) + "}";
  const std::vector<std::string> slices =
      json_value_slices(values_->data(), values_->size(), json_threads(values_->size()));
  uint64_t size = kTensorHead.size() + tail.size();
  for (const std::string& sl : slices) size += sl.size();
  h.begin_part(size);
  h.update(kTensorHead);
  for (const std::string& sl : slices) h.update(sl);
  h.update(tail);
  return h.finish();
}

void Value::write_json(std::string& out) const {
  out += "{\"type\":\"";
  out += kNames[static_cast<int>(kind_)];
  out.push_back('"');
  switch (kind_) {
    case Kind::Tensor: {
      const auto& vs = *values_;
      const size_t threads = json_threads(vs.size());
      if (threads == 1) {
        // At most 24 characters and a comma per element, and the slack of
        // the last block: one allocation.
        out.reserve(out.size() + json_values_room(vs.size()) + shape_.size() * 21 + 64);
        out += ",\"data\":{\"values\":[";
        append_json_values(out, vs.data(), 0, vs.size());
      } else {
        // Each thread formats its own slice; the slices are then joined.
        const std::vector<std::string> slices = json_value_slices(vs.data(), vs.size(), threads);
        size_t total = 0;
        for (const std::string& sl : slices) total += sl.size();
        out.reserve(out.size() + total + shape_.size() * 21 + 64);
        out += ",\"data\":{\"values\":[";
        for (const std::string& sl : slices) out += sl;
      }
      out += tensor_tail(shape_);
      break;
    }
    case Kind::Json:
      out += ",\"data\":";
      doc_->write_json(out);
      break;
    case Kind::Bytes:
    case Kind::Object:
      out += ",\"data\":";
      write_byte_array_json(out, *bytes_);
      break;
    case Kind::Empty: break;
  }
  out.push_back('}');
}

Doc Value::to_doc() const { return doc_form(false); }

Doc Value::to_exact_doc() const { return doc_form(true); }

Doc Value::doc_form(bool exact) const {
  Doc::Object top;
  switch (kind_) {
    case Kind::Tensor: {
      Doc::Array vs;
      vs.reserve(values_->size());
      for (double d : *values_) vs.push_back(exact ? Doc::f64_exact(d) : Doc::f64(d));
      Doc::Array sh;
      for (uint64_t s : shape_) sh.push_back(Doc::u64(s));
      Doc::Object content;
      content.emplace_back("shape", Doc::array(std::move(sh)));
      content.emplace_back("values", Doc::array(std::move(vs)));
      top.emplace_back("data", Doc::object(std::move(content)));
      break;
    }
    case Kind::Json: top.emplace_back("data", *doc_); break;
    case Kind::Bytes:
    case Kind::Object: {
      Doc::Array a;
      a.reserve(bytes_->size());
      for (uint8_t b : *bytes_) a.push_back(Doc::u64(b));
      top.emplace_back("data", Doc::array(std::move(a)));
      break;
    }
    case Kind::Empty: break;
  }
  top.emplace_back("type", Doc::str(std::string(kNames[static_cast<int>(kind_)])));
  return Doc::object(std::move(top));
}

void Value::write_msgpack(MpWriter& w) const {
  if (kind_ == Kind::Empty) {
    w.array(1);
    w.str("Empty");
    return;
  }
  w.array(2);
  w.str(kNames[static_cast<int>(kind_)]);
  switch (kind_) {
    case Kind::Tensor: {
      w.array(2);
      const auto& vs = *values_;
      w.array(static_cast<uint32_t>(vs.size()));
      w.f64_run(vs.data(), vs.size());
      w.array(static_cast<uint32_t>(shape_.size()));
      for (uint64_t s : shape_) w.u64(s);
      break;
    }
    case Kind::Json: doc_->write_msgpack(w); break;
    case Kind::Bytes:
    case Kind::Object:
      w.array(static_cast<uint32_t>(bytes_->size()));
      for (uint8_t b : *bytes_) w.u64(b);
      break;
    case Kind::Empty: break;
  }
}

// ---------------------------------------------------------------- reading

namespace {

constexpr std::string_view kEnum = "adjacently tagged enum Value";

// The tag: a name (str, or bin in MessagePack) or, in MessagePack, a variant
// index in an unsigned encoding.
Value::Kind read_tag(const De& de, uint32_t i) {
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::U64 && de.is_msgpack() && (n.marker <= 0x7f || (n.marker >= 0xcc && n.marker <= 0xcf))) {
    if (n.u < 5) return static_cast<Value::Kind>(n.u);
    de.invalid_value(i, "variant index 0 <= i < 5");
  }
  return static_cast<Value::Kind>(read_variant(de, i, Value::kNames, false));
}

Value read_tensor(const De& de, uint32_t i) {
  static constexpr Field kFields[] = {{"values"}, {"shape"}};
  uint32_t at[2];
  read_fields(de, i, "struct variant Value::Tensor", kFields, at);
  uint32_t vi = at[0], si = at[1];
  const bool packed = de.is_packed_f64(vi);
  if (!packed && de.kind(vi) != TreeKind::Seq) de.invalid_type(vi, "a sequence");
  if (de.kind(si) != TreeKind::Seq) de.invalid_type(si, "a sequence");
  std::vector<double> values;
  if (packed) {
    de.append_packed_f64(vi, values);
  } else {
    values.reserve(de.len(vi));
    de.for_each_element(vi, [&](uint32_t c) { values.push_back(de.read_f64(c)); });
  }
  std::vector<uint64_t> shape;
  shape.reserve(de.len(si));
  de.for_each_element(si, [&](uint32_t c) { shape.push_back(de.read_u64(c)); });
  return Value::tensor(std::move(values), std::move(shape));
}

std::vector<uint8_t> read_byte_list(const De& de, uint32_t i) {
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Bin && de.is_msgpack()) {
    std::string_view b = de.str(i);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  if (n.kind != TreeKind::Seq) de.invalid_type(i, "a sequence");
  std::vector<uint8_t> out;
  out.reserve(n.len);
  de.for_each_element(i, [&](uint32_t c) { out.push_back(static_cast<uint8_t>(de.read_u64(c, "u8", 255))); });
  return out;
}

Value read_content(const De& de, Value::Kind kind, uint32_t data, uint32_t container) {
  if (kind == Value::Kind::Empty) {
    if (data != kAbsent && !de.is_null(data)) de.invalid_type(data, "unit variant Value::Empty");
    return Value();
  }
  if (data == kAbsent) de.missing_field("data", container);
  switch (kind) {
    case Value::Kind::Tensor: return read_tensor(de, data);
    case Value::Kind::Json: return Value::json(Doc::read(de, data));
    case Value::Kind::Bytes: return Value::bytes(read_byte_list(de, data));
    case Value::Kind::Object: return Value::object(read_byte_list(de, data));
    case Value::Kind::Empty: break;
  }
  return Value();
}

}  // namespace

Value Value::read(const De& de, uint32_t i) {
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Seq) {
    if (n.len == 0) de.invalid_length(0, kEnum, i);
    Kind k = read_tag(de, i + 1);
    if (n.len == 1) {
      if (k == Kind::Empty) return Value();
      de.invalid_length(1, kEnum, i);
    }
    uint32_t data = de.next(i + 1);
    if (n.len > 2) {
      uint32_t extra = de.next(data);
      if (de.mode() == De::Mode::JsonDirect) de.fail("trailing characters", extra, At::Peek);
      de.invalid_length(n.len, elements_in_sequence(2), i);
    }
    return read_content(de, k, data, i);
  }
  if (n.kind != TreeKind::Map) de.invalid_type(i, kEnum);
  uint32_t tag = kAbsent, data = kAbsent;
  bool data_first = false;
  de.for_each_member(i, [&](uint32_t key, uint32_t val) {
    const TreeNode& kn = de.node(key);
    int slot = -1;
    if (de.is_name(key)) {
      std::string_view name = de.str(key);
      if (name == "type") slot = 0;
      else if (name == "data") slot = 1;
    } else if (kn.kind == TreeKind::U64 && de.is_msgpack() && kn.u < 2) {
      slot = static_cast<int>(kn.u);
    }
    if (slot == 0) {
      if (tag != kAbsent) de.duplicate_field("type", key);
      tag = val;
    } else if (slot == 1) {
      if (data != kAbsent) de.duplicate_field("data", key);
      data = val;
      data_first = tag == kAbsent;
    }
  });
  if (tag == kAbsent) de.missing_field("type", i);
  Kind k = read_tag(de, tag);
  // Content met before its tag is buffered first, as an adjacently tagged
  // reader must: it is then read without positions.
  if (data_first) return read_content(de.buffered(), k, data, i);
  return read_content(de, k, data, i);
}

Result<Value, std::string> Value::from_json(std::string_view text) {
  // A document stands inside the value's own object: a stored or
  // downloaded value holds one of the full kJsonLevels.
  return read_json<Value>(text, [](const De& de, uint32_t i) { return read(de, i); }, 1);
}

Result<Value, std::string> Value::from_msgpack(std::string_view bytes) {
  return read_msgpack<Value>(bytes, [](const De& de, uint32_t i) { return read(de, i); });
}

Result<Value, std::string> Value::from_stored(std::string_view bytes) {
  // A value's MessagePack form starts with an array or map header; no JSON
  // text starts with one of those bytes.
  const auto first = bytes.empty() ? 0 : static_cast<uint8_t>(bytes.front());
  if ((first >= 0x80 && first <= 0x9f) || (first >= 0xdc && first <= 0xdf)) return from_msgpack(bytes);
  return from_json(bytes);
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Tensor: return *values_ == *o.values_ && shape_ == o.shape_;
    case Kind::Json: return *doc_ == *o.doc_;
    case Kind::Bytes:
    case Kind::Object: return *bytes_ == *o.bytes_;
    case Kind::Empty: return true;
  }
  return false;
}

}  // namespace vela::core
