// The encoding engine: compact JSON writing, MessagePack writing, and one
// reading model for both formats.
//
// Reading works in two steps. A scanner turns JSON text or MessagePack bytes
// into a `Tree`: a flat, preorder array of nodes that keeps member order,
// duplicate members and (for MessagePack) the encoding each integer came in.
// Typed readers then walk the tree through a `De`, which builds every failure
// text from the shared templates and, when the tree was read directly from
// JSON text, appends the position of the fault. Reading a subtree as buffered
// content (what a union tagged inside its object does) drops positions and
// describes null as a unit value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace vela::core {

// ---------------------------------------------------------------- writing

namespace json {
// Appends `s` as a JSON string with the compact escapes.
void write_str(std::string& out, std::string_view s);
// Appends a 64-bit float in the compact notation (null when not finite).
void write_f64(std::string& out, double v);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
inline void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }
// `"name":` — a member name followed by the colon.
inline void write_key(std::string& out, std::string_view name) {
  write_str(out, name);
  out.push_back(':');
}
}  // namespace json

// Appends MessagePack to a byte buffer, always in the shortest encodings;
// text is always str, never bin.
class MpWriter {
 public:
  explicit MpWriter(std::string& out) : out_(out) {}
  void nil() { out_.push_back(static_cast<char>(0xc0)); }
  void boolean(bool b) { out_.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }
  void u64(uint64_t v);
  // Negative values take the shortest signed form; others the unsigned one.
  void i64(int64_t v);
  void f64(double v);
  // `n` floats as float 64, one after another (no header), in one pass.
  void f64_run(const double* v, size_t n);
  void str(std::string_view s);
  void bin(std::string_view b);
  void array(uint32_t n);
  void map(uint32_t n);
  std::string& buffer() { return out_; }

 private:
  void be(uint64_t v, int bytes);
  std::string& out_;
};

// The compact JSON text of anything with `write_json(std::string&)`.
template <class T>
std::string to_json_text(const T& v) {
  std::string s;
  s.reserve(128);
  v.write_json(s);
  return s;
}

// The MessagePack bytes of anything with `write_msgpack(MpWriter&)`.
template <class T>
std::string to_msgpack_bytes(const T& v) {
  std::string s;
  MpWriter w(s);
  v.write_msgpack(w);
  return s;
}

// ---------------------------------------------------------------- reading

enum class Format : uint8_t { Json, MsgPack };

enum class TreeKind : uint8_t { Null, Bool, U64, I64, F64, Str, Bin, Seq, Map, Ext };

// U64 holds every non-negative integer and I64 every negative one, whatever
// the encoding; `marker` keeps the MessagePack lead byte (0 for JSON).
struct TreeNode {
  TreeKind kind;
  uint8_t marker;
  uint8_t flags;  // kBadUtf8, kPackedF64
  int8_t ext_type;
  uint32_t len;   // Seq: elements; Map: members; Str/Bin/Ext: bytes
  uint64_t pos;   // JSON: offset of the first byte
  uint64_t end;   // JSON: scalars: offset after the last byte; containers: offset of the closer.
                  // Packed float array: offset of its first element in Tree::source
                  // (MessagePack) or index of its first number in Tree::floats (JSON).
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
    uint64_t off;   // Str/Bin/Ext: offset into Tree::bytes
    uint64_t next;  // Seq/Map: index of the node after the subtree
  };
  static constexpr uint8_t kBadUtf8 = 1;  // a MessagePack str that is not UTF-8
  // An array of `len` floats kept without a node per number (kind Seq, no
  // child nodes): in MessagePack its raw float 64 elements, in JSON numbers
  // with a fraction or an exponent, parsed into Tree::floats.
  static constexpr uint8_t kPackedF64 = 2;
};

struct Tree {
  Format format = Format::Json;
  std::vector<TreeNode> nodes;  // preorder; a map's children alternate key, value
  std::string bytes;        // string, binary and extension payloads
  std::vector<double> floats;  // the numbers of packed JSON float arrays
  // JSON text, for positions; MessagePack bytes that packed float arrays
  // point into. Valid during a read.
  std::string_view source;

  uint32_t next(uint32_t i) const {
    const TreeNode& n = nodes[i];
    return (n.kind == TreeKind::Seq || n.kind == TreeKind::Map) ? static_cast<uint32_t>(n.next) : i + 1;
  }
  std::string_view str(uint32_t i) const {
    const TreeNode& n = nodes[i];
    return std::string_view(bytes).substr(n.off, n.len);
  }
};

// Failure inside a read: converted to the reader's error text at the top.
struct DeError {
  std::string msg;
};

// The levels of lists and objects that JSON text may nest: a document is
// held to this wherever it is read, and the stack of the scan with it.
inline constexpr int kJsonLevels = 127;

// Scans JSON text (one value, whitespace around it) into a tree; nesting is
// limited to kJsonLevels levels ("recursion limit exceeded"), and to
// `envelope` more for a message whose documents stand that many levels deep
// in it: its own levels do not count against theirs.
// With `pack_floats`, a long array of floats becomes one packed node (see
// TreeNode::kPackedF64).
Result<Tree, std::string> scan_json(std::string_view text, bool pack_floats = false, int envelope = 0);
// Scans one MessagePack value from the start of `bytes`; further bytes are
// ignored. Nesting is limited to 1023 levels ("depth limit exceeded").
// With `pack_floats`, a long array of float 64 elements becomes one packed
// node that points into `bytes` (see TreeNode::kPackedF64).
Result<Tree, std::string> scan_msgpack(std::string_view bytes, bool pack_floats = false);

// Thrown when a reader that does not know packed float arrays meets one:
// read_json / read_msgpack then read again from a tree without them, so
// every reader keeps its own acceptance rules, texts and positions.
struct Unpack {};

// Where a failure's position points, as the JSON text reader reports it.
enum class At : uint8_t { End, Open, Close, Peek };

// A reading context over a tree. Failures are thrown as DeError and turned
// into a result by `read_json` / `read_msgpack`.
class De {
 public:
  // JsonTree: a parsed JSON document handed over whole by an enclosing
  // reader (no positions, null described as null).
  enum class Mode : uint8_t { JsonDirect, JsonBuffered, MsgPack, JsonTree };

  explicit De(const Tree& t) : t_(&t), mode_(t.format == Format::Json ? Mode::JsonDirect : Mode::MsgPack) {}
  const Tree& tree() const { return *t_; }
  Mode mode() const { return mode_; }
  bool is_msgpack() const { return mode_ == Mode::MsgPack; }
  // The same tree read as buffered content: no positions, null is "unit value".
  De buffered() const {
    De d = *this;
    if (d.mode_ == Mode::JsonDirect) d.mode_ = Mode::JsonBuffered;
    return d;
  }

  // The same tree read as a parsed JSON document: no positions, null is "null".
  De document() const {
    De d = *this;
    if (d.mode_ != Mode::MsgPack) d.mode_ = Mode::JsonTree;
    return d;
  }

  const TreeNode& node(uint32_t i) const {
    const TreeNode& n = t_->nodes[i];
    if (n.flags & TreeNode::kPackedF64) [[unlikely]]
      unpack();
    return n;
  }
  TreeKind kind(uint32_t i) const { return node(i).kind; }
  uint32_t len(uint32_t i) const { return node(i).len; }
  // A packed float array, and its numbers appended to `out`.
  bool is_packed_f64(uint32_t i) const { return t_->nodes[i].flags & TreeNode::kPackedF64; }
  void append_packed_f64(uint32_t i, std::vector<double>& out) const;
  uint32_t next(uint32_t i) const { return t_->next(i); }
  std::string_view str(uint32_t i) const { return t_->str(i); }
  // Calls `fn(element)` for each element of the Seq at `i`, in order.
  template <class F>
  void for_each_element(uint32_t i, F&& fn) const {
    for (uint32_t k = 0, n = len(i), c = i + 1; k < n; ++k, c = next(c)) fn(c);
  }
  // Calls `fn(key, value)` for each member of the Map at `i`, in order.
  template <class F>
  void for_each_member(uint32_t i, F&& fn) const {
    for (uint32_t m = 0, n = len(i), c = i + 1; m < n; ++m) {
      const uint32_t key = c, val = next(key);
      c = next(val);
      fn(key, val);
    }
  }
  // Whether the node can stand for a name (a member key or variant): a
  // string, or in MessagePack also a bin.
  bool is_name(uint32_t i) const {
    const TreeKind k = kind(i);
    return k == TreeKind::Str || (k == TreeKind::Bin && is_msgpack());
  }

  // How the value at `i` is described in "invalid type" texts.
  std::string found(uint32_t i) const;

  [[noreturn]] void fail(std::string msg, uint32_t i, At at) const;
  [[noreturn]] void fail_nopos(std::string msg) const { throw DeError{std::move(msg)}; }
  [[noreturn]] void invalid_type(uint32_t i, std::string_view expected) const;
  [[noreturn]] void invalid_type_found(std::string_view found, std::string_view expected, uint32_t i, At at) const;
  [[noreturn]] void invalid_value(uint32_t i, std::string_view expected) const;
  [[noreturn]] void invalid_value_found(std::string_view found, std::string_view expected, uint32_t i, At at) const;
  [[noreturn]] void invalid_length(uint64_t n, std::string_view expected, uint32_t container) const;
  [[noreturn]] void missing_field(std::string_view name, uint32_t container) const;
  [[noreturn]] void duplicate_field(std::string_view name, uint32_t key) const;
  [[noreturn]] void unknown_variant(std::string_view given, std::span<const std::string_view> names, uint32_t i) const;

  // Scalars. Integers of any width and sign are accepted when the value fits.
  uint64_t read_u64(uint32_t i, std::string_view expected = "u64", uint64_t max = UINT64_MAX) const;
  int64_t read_i64(uint32_t i, std::string_view expected = "i64") const;
  // Integers convert; null and other kinds fail with expected "f64".
  double read_f64(uint32_t i, std::string_view expected = "f64") const;
  // The nearest 32-bit float ("f32"): integers round straight to it, not
  // through a double; beyond the 32-bit range an infinity of the sign.
  float read_f32(uint32_t i) const;
  bool read_bool(uint32_t i) const;
  // A string, or in MessagePack a bin holding UTF-8.
  std::string_view read_str(uint32_t i, std::string_view expected = "a string") const;
  bool is_null(uint32_t i) const { return kind(i) == TreeKind::Null; }

 private:
  [[noreturn]] static void unpack();
  const Tree* t_;
  Mode mode_;
};

// "`A` or `B`" / "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const std::string_view> names);
// "1 element in sequence" / "{} elements in sequence".
std::string elements_in_sequence(uint64_t n);

// ---------------------------------------------------------------- records

enum class Presence : uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

inline constexpr uint32_t kAbsent = UINT32_MAX;

// Reads a record given as a map of named members or as a positional array.
// `out[k]` receives the node of field k, or kAbsent when it is missing and
// optional or defaulted (null is left for the caller to treat as absent).
// `expecting` is "struct Name" or "struct variant Union::Variant". In a map,
// the member named `skip_key` (a union's tag) is passed over; in an array,
// the first `seq_skip` elements are.
void read_fields(const De& de, uint32_t i, std::string_view expecting, std::span<const Field> fields,
                 uint32_t* out, std::string_view skip_key = {}, uint32_t seq_skip = 0);

// Receives each field's node as read_fields meets it.
struct FieldVisitor {
  void* ctx;
  void (*fn)(void* ctx, size_t field, uint32_t node);
  void operator()(size_t field, uint32_t node) const { fn(ctx, field, node); }
};

// read_fields that also hands each field's node to `visit` the moment it is
// met (document order in a map, declaration order in an array), so a caller
// that reads the value there reports a bad value before a later duplicate,
// missing field or short array, in the order the members stand.
void read_fields_visiting(const De& de, uint32_t i, std::string_view expecting, std::span<const Field> fields,
                          uint32_t* out, const FieldVisitor* visit, std::string_view skip_key = {},
                          uint32_t seq_skip = 0);

// read_fields_visiting with `visit(field, node)` and scratch of its own.
template <class F>
void visit_fields(const De& de, uint32_t i, std::string_view expecting, std::span<const Field> fields, F&& visit,
                  std::string_view skip_key = {}, uint32_t seq_skip = 0) {
  using Fn = std::remove_reference_t<F>;
  FieldVisitor v{const_cast<void*>(static_cast<const void*>(&visit)),
                 [](void* ctx, size_t k, uint32_t node) { (*static_cast<Fn*>(ctx))(k, node); }};
  std::vector<uint32_t> scratch(fields.size());
  read_fields_visiting(de, i, expecting, fields, scratch.data(), &v, skip_key, seq_skip);
}

// Which MessagePack integer encodings may stand for a field position or a
// variant index: positive fixint, uint 8 and uint 64.
bool index_width_ok(const TreeNode& n);

// Resolves a variant named by the node `i` (a string, a bin in MessagePack,
// or, when `allow_index`, an unsigned integer index). Texts: "unknown variant",
// "invalid value: .., expected variant index 0 <= i < N", and otherwise
// "invalid type: .., expected variant identifier".
uint32_t read_variant(const De& de, uint32_t i, std::span<const std::string_view> names, bool allow_index);

// A union tagged inside its object: returns the variant index and leaves
// the tag's node in `tag_node`. `union_name` is used in "internally tagged
// enum {}". The variant's fields are then read with read_fields(de, i, ...,
// tag_key, 1).
uint32_t read_internal_tag(const De& de, uint32_t i, std::string_view tag_key, std::string_view union_name,
                           std::span<const std::string_view> names, bool allow_index);

// A union keyed by its variant name: the bare name (a variant without
// payload; `payload` is then kAbsent) or a map with exactly one member, name
// to payload. Texts: "invalid type: .., expected string or map", "invalid
// value: map, expected map with a single key", and read_variant's.
uint32_t read_external_tag(const De& de, uint32_t i, std::span<const std::string_view> names, bool allow_index,
                           uint32_t& payload);
// A variant without payload written in the map form: its value must be null
// or an empty map ("invalid type: .., expected unit").
void read_unit_payload(const De& de, uint32_t payload);

// Runs `fn(de, root)` over a freshly scanned tree and turns failures into the
// reader's error text ("... at line L column C" where the position applies).
// The tree is scanned with packed float arrays first; when a reader meets
// one it cannot take, it is scanned and read again without them.
template <class T, class Scan, class Fn>
Result<T, std::string> read_tree(Scan&& scan, Fn&& fn) {
  for (bool pack : {true, false}) {
    auto tree = scan(pack);
    if (!tree.ok()) return std::move(tree).error();
    try {
      De de(tree.value());
      return fn(de, 0u);
    } catch (DeError& e) {
      return std::move(e.msg);
    } catch (Unpack&) {
      // A packed array reached a reader that wants its elements: again without.
    }
  }
  return std::string("unreachable");
}

// `envelope`: as for scan_json.
template <class T, class Fn>
Result<T, std::string> read_json(std::string_view text, Fn&& fn, int envelope = 0) {
  return read_tree<T>([&](bool pack) { return scan_json(text, pack, envelope); }, std::forward<Fn>(fn));
}

template <class T, class Fn>
Result<T, std::string> read_msgpack(std::string_view bytes, Fn&& fn) {
  return read_tree<T>([&](bool pack) { return scan_msgpack(bytes, pack); }, std::forward<Fn>(fn));
}

}  // namespace vela::core
