#include "protocol/message.h"

#include <charconv>
#include <optional>

#include "protocol/wire.h"

namespace vela::protocol {
namespace {

using core::De;
using core::Doc;
using core::TreeKind;

// A member's own value is read from the scanned content as a document would
// be (no positions, null named null); a record that another layer owns is
// read the way it reads itself when nested (see wire.h).
De nested(const De& de) { return De(de.tree()).buffered(); }

// ---------------------------------------------------------------- member forms

// The shared forms, state maps, and the records another layer owns.
struct Forms : wire::Forms {
  using wire::Forms::debug;
  using wire::Forms::doc;
  using wire::Forms::json;
  using wire::Forms::read;

  static void json(std::string& out, const core::StateMap& v) { write_state_map_json(out, v); }
  static Doc doc(const core::StateMap& v) { return state_map_doc(v); }
  static void debug(std::string& out, const core::StateMap& v) { out += state_map_debug(v); }
  // Node id to Value; a node named twice keeps its later value. The map is
  // this message's member, its values are nested records.
  static void read(const De& de, uint32_t i, core::StateMap& v, std::string_view) {
    if (de.kind(i) != TreeKind::Map) de.invalid_type(i, "a map");
    v = read_state_map(nested(de), i);
  }
  static void read(const De& de, uint32_t i, SerializedPlan& v, std::string_view) {
    v = SerializedPlan::read(nested(de), i);
  }
  static void read(const De& de, uint32_t i, PythonPipelineJob& v, std::string_view) {
    v = PythonPipelineJob::read(nested(de), i);
  }
  static void read(const De& de, uint32_t i, PlanResult& v, std::string_view) { v = PlanResult::read(nested(de), i); }
};

// ---------------------------------------------------------------- unions

// The variant's members from the scanned message at the root: around the
// tag in an object, after it in an array.
template <class Msg, class V>
Msg read_variant_members(const De& de, std::string_view union_name) {
  return Msg(wire::read_variant<Forms, V>(de, 0, union_name, V::kName, "type", V::fields()));
}

template <class Msg, class Variant, size_t... I>
constexpr auto member_readers(std::index_sequence<I...>) {
  return std::array<Msg (*)(const De&, std::string_view), sizeof...(I)>{
      &read_variant_members<Msg, std::variant_alternative_t<I, Variant>>...};
}

template <class Msg, class Variant>
Msg read_members(const De& de, uint32_t index, std::string_view union_name) {
  static constexpr auto readers =
      member_readers<Msg, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>());
  return readers[index](de, union_name);
}

// ---------------------------------------------------------------- the envelope

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The byte offset that a scan error's " at line L column C" names.
std::optional<size_t> error_offset(std::string_view text, std::string_view err) {
  const size_t at = err.rfind(" at line ");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t col_at = err.find(" column ", at);
  if (col_at == std::string_view::npos) return std::nullopt;
  uint64_t line = 0, col = 0;
  const char* end = err.data() + err.size();
  if (std::from_chars(err.data() + at + 9, err.data() + col_at, line).ec != std::errc() ||
      std::from_chars(err.data() + col_at + 8, end, col).ec != std::errc())
    return std::nullopt;
  size_t start = 0;
  for (uint64_t l = 1; l < line; ++l) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  return start + col;
}

// The end (after the closing quote) of the string that opens at `i`.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`, by its brackets and strings; only
// trusted for text that the scan already accepted.
size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  for (const char* word : {"true", "false", "null"})
    if (s.substr(i).starts_with(word)) return i + std::char_traits<char>::length(word);
  // A number: sign, digits, fraction, exponent.
  size_t k = i;
  auto digits = [&] {
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
  };
  if (k < s.size() && s[k] == '-') ++k;
  digits();
  if (k < s.size() && s[k] == '.') ++k, digits();
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    digits();
  }
  return k;
}

// Runs `check(de, node)` on `token`, which stands at offset `at` of the
// whole text, so that a failure carries its position there.
template <class F>
std::optional<std::string> check_token(std::string_view text, std::string_view token, size_t at, F&& check) {
  auto t = core::scan_json(token);
  if (!t.ok()) return std::nullopt;
  core::Tree tree = std::move(t).value();
  for (core::TreeNode& n : tree.nodes) n.pos += at, n.end += at;
  tree.source = text;
  try {
    check(De(tree), 0u);
  } catch (core::DeError& err) {
    return std::move(err.msg);
  }
  return std::nullopt;
}

// When the scan fails at `fail_at`, the tag may already have failed before
// that point: a second "type" name, or a tag value that names no variant.
// Reading meets those first, so they are reported first.
std::optional<std::string> tag_error_before(std::string_view text, size_t fail_at,
                                            std::span<const std::string_view> names) {
  auto variant = [&](const De& d, uint32_t n) { core::read_variant(d, n, names, false); };
  auto check_tag = [&](size_t b) -> std::optional<std::string> {
    if (b >= text.size()) return std::nullopt;
    // An array or object is refused on sight, before its contents.
    if (text[b] == '{' || text[b] == '[')
      return b < fail_at ? check_token(text, text[b] == '{' ? "{}" : "[]", b, variant) : std::nullopt;
    const size_t e = value_end(text, b);
    if (e == std::string_view::npos || e > fail_at) return std::nullopt;
    return check_token(text, text.substr(b, e - b), b, variant);
  };
  size_t i = skip_ws(text, 0);
  if (i >= text.size()) return std::nullopt;
  if (text[i] == '[') return check_tag(skip_ws(text, i + 1));
  if (text[i] != '{') return std::nullopt;
  bool tagged = false;
  i = skip_ws(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos || key_end > fail_at) return std::nullopt;
    bool is_tag = false;
    auto dup = check_token(text, text.substr(i, key_end - i), i, [&](const De& d, uint32_t n) {
      is_tag = d.str(n) == "type";
      if (is_tag && tagged) d.duplicate_field("type", n);
    });
    if (dup) return dup;
    i = skip_ws(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_ws(text, i + 1);
    if (is_tag) {
      if (auto bad = check_tag(i)) return bad;
      tagged = true;
    }
    // A fault may be met at a value's last character (a trailing comma
    // before its closing bracket), so it must end before the fault.
    const size_t e = value_end(text, i);
    if (e == std::string_view::npos || e >= fail_at) return std::nullopt;
    i = skip_ws(text, e);
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    i = skip_ws(text, i + 1);
  }
  return std::nullopt;
}

// One reading of the frame; a large float array may be kept packed by the
// scan, and a reader that wants its elements one by one then throws Unpack.
template <class Msg>
core::Result<Msg, std::string> read_once(std::string_view text, std::string_view union_name, int envelope,
                                         bool pack) {
  using Variant = typename Msg::Variant;
  constexpr auto& names = Msg::kNames;
  auto scanned = core::scan_json(text, pack, envelope);
  std::string trailing;
  if (!scanned.ok()) {
    std::string err = std::move(scanned).error();
    const std::optional<size_t> at = error_offset(text, err);
    if (!at) return err;
    if (!err.starts_with("trailing characters")) {
      if (auto tag = tag_error_before(text, *at, names)) return std::move(*tag);
      return err;
    }
    // The message itself is whole: its own faults come before the text after it.
    scanned = core::scan_json(text.substr(0, *at - 1), pack, envelope);
    if (!scanned.ok()) return err;
    trailing = std::move(err);
  }
  const core::Tree& tree = scanned.value();
  try {
    const De de(tree);
    const uint32_t index = core::read_internal_tag(de, 0, "type", union_name, names, false);
    Msg msg = read_members<Msg, Variant>(de.document(), index, union_name);
    if (!trailing.empty()) return trailing;
    return msg;
  } catch (core::DeError& e) {
    return std::move(e.msg);
  }
}

// `envelope`: the levels the message sets around the documents it carries
// (see core::scan_json).
template <class Msg>
core::Result<Msg, std::string> read_message(std::string_view text, std::string_view union_name, int envelope) {
  try {
    return read_once<Msg>(text, union_name, envelope, true);
  } catch (core::Unpack&) {
    return read_once<Msg>(text, union_name, envelope, false);
  }
}

}  // namespace

template <class V>
void MessageUnion<V>::write_json(std::string& out) const {
  std::visit([&](const auto& m) { wire::write_variant_json<Forms>(out, "type", m.kName, m, m.fields()); }, v_);
}

template void MessageUnion<CoordinatorToWorker::Variant>::write_json(std::string&) const;
template void MessageUnion<WorkerToCoordinator::Variant>::write_json(std::string&) const;

// ---------------------------------------------------------------- CoordinatorToWorker

core::Result<CoordinatorToWorker, std::string> CoordinatorToWorker::from_json(std::string_view text) {
  // A message from anyone who reaches the worker: the driver sends the
  // documents that nest deeply pickled, so none needs levels beyond the limit.
  return read_message<CoordinatorToWorker>(text, "CoordinatorToWorker", 0);
}

// ---------------------------------------------------------------- WorkerToCoordinator

Doc WorkerToCoordinator::to_doc() const {
  return std::visit(
      [](const auto& m) {
        Doc::Object o = wire::doc_members<Forms>(m, m.fields());
        o.emplace_back("type", Doc::str(std::string(m.kName)));
        return Doc::object(std::move(o));
      },
      v_);
}

std::string WorkerToCoordinator::debug() const {
  std::string s;
  std::visit([&](const auto& m) { wire::write_debug<Forms>(s, m.kName, m, m.fields()); }, v_);
  return s;
}

core::Result<WorkerToCoordinator, std::string> WorkerToCoordinator::from_json(std::string_view text) {
  // A document a filter returned stands inside the message, the plan's
  // result, its output (or state map) and the value's own object: those
  // levels come on top of the document's own.
  constexpr int kValueEnvelope = 4;
  return read_message<WorkerToCoordinator>(text, "WorkerToCoordinator", kValueEnvelope);
}

}  // namespace vela::protocol
