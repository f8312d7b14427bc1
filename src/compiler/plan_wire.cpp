// The plan's serialised forms. A plan is its variant name mapped to the
// variant's content ({"Execute":{"node_id":"a"}}); Empty is the bare name. In
// MessagePack the members are a positional array. The members of each
// variant are described once, in the tables below, for both writers and the
// reader.
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/plan.h"
#include "compiler/visit.h"
#include "core/field_table.h"

namespace vela::compiler {
namespace {

using core::De;
using core::field;
using core::MpWriter;
using core::TreeKind;
namespace json = core::json;

// The primary template is never defined, so writing or reading a variant without a specialisation
// below fails to compile. Each table's order is both the positional order in MessagePack and the
// named order in JSON.
template <class V>
struct Members;
template <>
struct Members<plan::Execute> {
  static constexpr auto fields() { return std::make_tuple(field("node_id", &plan::Execute::node_id)); }
};
template <>
struct Members<plan::Cached> {
  static constexpr auto fields() {
    return std::make_tuple(field("node_id", &plan::Cached::node_id), field("key", &plan::Cached::key));
  }
};
template <>
struct Members<plan::Loop> {
  static constexpr auto fields() {
    // The limit may be left out of the named form.
    return std::make_tuple(field("node_id", &plan::Loop::node_id), field("body", &plan::Loop::body),
                           field("max_iterations", &plan::Loop::max_iterations, core::Presence::Optional));
  }
};
template <>
struct Members<plan::Branch> {
  static constexpr auto fields() {
    // Each arm is written as a two-element array, label first and then its plan.
    return std::make_tuple(field("node_id", &plan::Branch::node_id), field("arms", &plan::Branch::arms));
  }
};
template <>
struct Members<plan::Remote> {
  static constexpr auto fields() {
    // `plan` is boxed, so it becomes a hole rather than inline text.
    return std::make_tuple(field("node_id", &plan::Remote::node_id), field("target", &plan::Remote::target),
                           field("plan", &plan::Remote::plan));
  }
};
template <>
struct Members<plan::Composite> {
  static constexpr auto fields() { return std::make_tuple(field("node_ids", &plan::Composite::node_ids)); }
};
template <>
struct Members<plan::Stream> {
  static constexpr auto fields() {
    return std::make_tuple(field("node_ids", &plan::Stream::node_ids),
                           field("chunk_size", &plan::Stream::chunk_size));
  }
};

// The MessagePack writer emits this as the array length before the members. Because it is taken
// from the table, it stays in step with the table, e.g. 3 for Remote.
template <class V>
constexpr size_t member_count() {
  return std::tuple_size_v<decltype(Members<V>::fields())>;
}

// ---------------------------------------------------------------- values

// The text or bytes of one step, with the places where its nested plans go.
// Steps are written one at a time and the nested plans then in those places,
// so the writers need no stack of their own however deep a plan nests.
struct Frag {
  std::string text;
  // Each hole is the offset in `text` where a nested plan's encoding belongs, with a pointer into
  // the plan being written. The offsets never decrease, because `hole` records the current length.
  std::vector<std::pair<size_t, const ExecutionPlan*>> holes;
  void hole(const ExecutionPlan& p) { holes.emplace_back(text.size(), &p); }
};

// Writes `root` into `out`: `step(frag, plan)` writes one step.
template <class F>
void write_nested(std::string& out, const ExecutionPlan& root, F&& step) {
  // Pending pieces, last first: a plan to write, or text that follows one.
  struct Piece {
    const ExecutionPlan* plan;
    std::string text;
  };
  std::vector<Piece> stack;
  stack.push_back({&root, {}});
  Frag f;
  while (!stack.empty()) {
    // The piece is moved out before `pop_back`, since popping destroys the element.
    Piece p = std::move(stack.back());
    stack.pop_back();
    // A null plan marks a piece that is text left over from an earlier step.
    if (!p.plan) {
      out += p.text;
      continue;
    }
    // One Frag is reused for every step, and each step only appends, so it must start empty.
    f.text.clear();
    f.holes.clear();
    step(f, *p.plan);
    size_t end = f.text.size();
    // Holes are walked last to first, so the first nested plan ends on top of the stack. For a
    // Loop the step text is `{"Loop":{"node_id":"a","body":` with a hole, then
    // `,"max_iterations":null}}`. The tail is pushed, then the body, and only the head is appended
    // now. The body is written next, and its tail after it.
    for (size_t k = f.holes.size(); k-- > 0;) {
      const auto [at, nested] = f.holes[k];
      // Adjacent holes give `at == end`, so no empty piece is pushed. An example is the two steps
      // of a MessagePack Sequence, which share the offset just after the array header.
      if (at < end) stack.push_back({nullptr, f.text.substr(at, end - at)});
      stack.push_back({nested, {}});
      end = at;
    }
    // Only the text before the first hole is output now; the rest waits on the stack behind the
    // nested plans.
    out.append(f.text, 0, end);
  }
}

void write_value(Frag& f, const std::string& v) { json::write_str(f.text, v); }
void write_value(Frag& f, uint64_t v) { json::write_u64(f.text, v); }
// An absent value is written as `null` rather than omitted, so Loop's JSON always has
// `max_iterations`.
void write_value(Frag& f, const std::optional<uint64_t>& v) {
  if (v)
    json::write_u64(f.text, *v);
  else
    json::write_null(f.text);
}
void write_value(Frag& f, const core::CacheKey& v) { v.write_json(f.text); }
void write_value(Frag& f, const core::RemoteTarget& v) { v.write_json(f.text); }
// No text is written here; the nested plan is spliced in at this offset later.
void write_value(Frag& f, const Box<ExecutionPlan>& v) { f.hole(*v); }
void write_value(Frag& f, const std::vector<std::string>& v) {
  f.text.push_back('[');
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) f.text.push_back(',');
    json::write_str(f.text, v[k]);
  }
  f.text.push_back(']');
}
void write_value(Frag& f, const std::vector<plan::Arm>& v) {
  f.text.push_back('[');
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) f.text.push_back(',');
    f.text.push_back('[');
    json::write_str(f.text, v[k].label);
    f.text.push_back(',');
    // The hole sits between the comma and `]`, so the arm's plan lands inside its pair.
    f.hole(v[k].plan);
    f.text.push_back(']');
  }
  f.text.push_back(']');
}

void pack_value(Frag&, MpWriter& w, const std::string& v) { w.str(v); }
void pack_value(Frag&, MpWriter& w, uint64_t v) { w.u64(v); }
void pack_value(Frag&, MpWriter& w, const std::optional<uint64_t>& v) {
  if (v)
    w.u64(*v);
  else
    w.nil();
}
void pack_value(Frag&, MpWriter& w, const core::CacheKey& v) { v.write_msgpack(w); }
void pack_value(Frag&, MpWriter& w, const core::RemoteTarget& v) { v.write_msgpack(w); }
// The step's MpWriter writes into `f.text`, so this offset is a byte offset into the step's bytes.
void pack_value(Frag& f, MpWriter&, const Box<ExecutionPlan>& v) { f.hole(*v); }
void pack_value(Frag&, MpWriter& w, const std::vector<std::string>& v) {
  w.array(static_cast<uint32_t>(v.size()));
  for (const auto& s : v) w.str(s);
}
void pack_value(Frag& f, MpWriter& w, const std::vector<plan::Arm>& v) {
  w.array(static_cast<uint32_t>(v.size()));
  for (const auto& a : v) {
    // The header counts two elements, but only the label is written here; the plan arrives later
    // through the hole.
    w.array(2);
    w.str(a.label);
    f.hole(a.plan);
  }
}

std::string read_text(const De& de, uint32_t i) { return std::string(de.read_str(i)); }

void require_seq(const De& de, uint32_t i, std::string_view expected) {
  if (de.kind(i) != TreeKind::Seq) de.invalid_type(i, expected);
}

void read_value(const De& de, uint32_t i, std::string& v) { v = read_text(de, i); }
// "usize" is the type name used in error messages.
void read_value(const De& de, uint32_t i, uint64_t& v) { v = de.read_u64(i, "usize"); }
// `null` clears the optional, and any other value must be an unsigned integer.
void read_value(const De& de, uint32_t i, std::optional<uint64_t>& v) {
  if (de.is_null(i))
    v.reset();
  else
    v = de.read_u64(i, "usize");
}
void read_value(const De& de, uint32_t i, core::CacheKey& v) { v = core::CacheKey::read(de, i); }
void read_value(const De& de, uint32_t i, core::RemoteTarget& v) { v = core::RemoteTarget::read(de, i); }
void read_value(const De& de, uint32_t i, Box<ExecutionPlan>& v) { v = ExecutionPlan::read(de, i); }
void read_value(const De& de, uint32_t i, std::vector<std::string>& v) {
  require_seq(de, i, "a sequence");
  v.clear();
  v.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) { v.push_back(read_text(de, c)); });
}
void read_value(const De& de, uint32_t i, std::vector<plan::Arm>& v) {
  require_seq(de, i, "a sequence");
  v.clear();
  v.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) {
    // A pair, read element by element: a bad label is reported before a
    // missing plan.
    require_seq(de, c, "a tuple of size 2");
    // `c + 1` is the pair's first element, and `de.next` skips the label's subtree to reach the
    // plan. `[]` fails at length 0 and `["a"]` fails at length 1 after its label is read.
    // `["a",p,x]` reads both elements, then fails with length 3.
    const uint32_t n = de.len(c);
    if (n == 0) de.invalid_length(0, "a tuple of size 2", c);
    std::string label = read_text(de, c + 1);
    if (n == 1) de.invalid_length(1, "a tuple of size 2", c);
    ExecutionPlan p = ExecutionPlan::read(de, de.next(c + 1));
    if (n > 2) de.invalid_length(n, core::elements_in_sequence(2), c);
    v.push_back(plan::Arm{std::move(label), std::move(p)});
  });
}

// ---------------------------------------------------------------- variants

template <class V>
void write_struct(Frag& f, std::string_view name, const V& v) {
  // JSON form `{"Name":{"member":value,...}}`, with nested plans left as holes.
  f.text += "{";
  json::write_key(f.text, name);
  f.text += "{";
  bool first = true;
  core::for_each_field(Members<V>::fields(), [&](const auto& d) {
    if (!first) f.text.push_back(',');
    first = false;
    json::write_key(f.text, d.name);
    write_value(f, v.*(d.member));
  });
  f.text += "}}";
}

template <class V>
void pack_struct(Frag& f, MpWriter& w, std::string_view name, const V& v) {
  // A one-entry map from the variant name to a positional array, with no member names written.
  w.map(1);
  w.str(name);
  w.array(static_cast<uint32_t>(member_count<V>()));
  core::for_each_field(Members<V>::fields(), [&](const auto& d) { pack_value(f, w, v.*(d.member)); });
}

template <class V>
ExecutionPlan read_struct(const De& de, uint32_t i, uint32_t content, std::string_view name) {
  // A bare name such as `"Execute"` has no content, which a struct variant needs.
  if (content == core::kAbsent) de.invalid_type_found("unit variant", "struct variant", i, core::At::End);
  // A sequence is the positional form and a map is the named form.
  if (de.kind(content) != TreeKind::Seq && de.kind(content) != TreeKind::Map)
    de.invalid_type(content, "struct variant");
  V v{};
  // The wording used in errors, e.g. "struct variant ExecutionPlan::Loop".
  std::string expecting = "struct variant ExecutionPlan::";
  expecting += name;
  core::read_table(de, content, expecting, Members<V>::fields(), v,
                   [&](auto& member, uint32_t node) { read_value(de, node, member); });
  return v;
}

// Sequence and Parallel content is a plain array of plans.
std::vector<ExecutionPlan> read_list(const De& de, uint32_t i, uint32_t content) {
  if (content == core::kAbsent) de.invalid_type_found("unit variant", "newtype variant", i, core::At::End);
  require_seq(de, content, "a sequence");
  std::vector<ExecutionPlan> out;
  out.reserve(de.len(content));
  // Unlike the writers, reading recurses through ExecutionPlan::read once per level of nesting.
  de.for_each_element(content, [&](uint32_t c) { out.push_back(ExecutionPlan::read(de, c)); });
  return out;
}

void write_list(Frag& f, std::string_view name, const std::vector<ExecutionPlan>& plans) {
  f.text += "{";
  json::write_key(f.text, name);
  f.text += "[";
  for (size_t k = 0; k < plans.size(); ++k) {
    if (k) f.text.push_back(',');
    f.hole(plans[k]);
  }
  f.text += "]}";
}

void pack_list(Frag& f, MpWriter& w, std::string_view name, const std::vector<ExecutionPlan>& plans) {
  w.map(1);
  w.str(name);
  w.array(static_cast<uint32_t>(plans.size()));
  for (const auto& p : plans) f.hole(p);
}

}  // namespace

void ExecutionPlan::write_json(std::string& out) const {
  // Empty is a bare JSON string. The generic lambda takes every other struct variant through its
  // Members table.
  write_nested(out, *this, [](Frag& f, const ExecutionPlan& p) {
    std::string_view n = p.name();
    std::visit(Overloaded{
                   [&](const plan::Sequence& s) { write_list(f, n, s.steps); },
                   [&](const plan::Parallel& s) { write_list(f, n, s.branches); },
                   [&](const plan::Empty&) { json::write_str(f.text, n); },
                   [&](const auto& s) { write_struct(f, n, s); },
               },
               p.variant());
  });
}

std::string ExecutionPlan::to_json() const { return core::to_json_text(*this); }

void ExecutionPlan::write_msgpack(MpWriter& w) const {
  write_nested(w.buffer(), *this, [](Frag& f, const ExecutionPlan& p) {
    // The step's bytes go into the Frag, so holes index bytes, and `write_nested` assembles the
    // result in the writer's own buffer.
    MpWriter step(f.text);
    std::string_view n = p.name();
    std::visit(Overloaded{
                   [&](const plan::Sequence& s) { pack_list(f, step, n, s.steps); },
                   [&](const plan::Parallel& s) { pack_list(f, step, n, s.branches); },
                   [&](const plan::Empty&) { step.str(n); },
                   [&](const auto& s) { pack_struct(f, step, n, s); },
               },
               p.variant());
  });
}

std::string ExecutionPlan::to_msgpack() const { return core::to_msgpack_bytes(*this); }

ExecutionPlan ExecutionPlan::read(const De& de, uint32_t i) {
  uint32_t content = core::kAbsent;
  // `index` is a position in `kNames`, so the cases below must follow that order.
  const uint32_t index = core::read_external_tag(de, i, kNames, true, content);
  const std::string_view n = kNames[index];
  switch (index) {
    case 0: return plan::Sequence{read_list(de, i, content)};
    case 1: return plan::Parallel{read_list(de, i, content)};
    case 2: return read_struct<plan::Execute>(de, i, content, n);
    case 3: return read_struct<plan::Cached>(de, i, content, n);
    case 4: return read_struct<plan::Loop>(de, i, content, n);
    case 5: return read_struct<plan::Branch>(de, i, content, n);
    case 6: return read_struct<plan::Remote>(de, i, content, n);
    case 7: return read_struct<plan::Composite>(de, i, content, n);
    case 8: return read_struct<plan::Stream>(de, i, content, n);
    // Empty, and any index past 8, is a unit variant, and its content is checked by
    // `read_unit_payload`.
    default: core::read_unit_payload(de, content); return plan::Empty{};
  }
}

core::Result<ExecutionPlan, std::string> ExecutionPlan::from_json(std::string_view text) {
  return core::read_json<ExecutionPlan>(text, [](const De& de, uint32_t i) { return read(de.document(), i); });
}

core::Result<ExecutionPlan, std::string> ExecutionPlan::from_msgpack(std::string_view bytes) {
  return core::read_msgpack<ExecutionPlan>(bytes, [](const De& de, uint32_t i) { return read(de, i); });
}

}  // namespace vela::compiler
