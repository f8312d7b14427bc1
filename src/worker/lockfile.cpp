/*
 * Turns requirements text into lines split the way pip splits them, and from those lines derives a
 * hash, a map of package names to versions, and a checked copy that keeps only plain requirements.
 * requirement_lines feeds requirements_hash, parse_requirements and checked_requirements.
 * check_requirement_line runs the Scan grammar over one line, then refuses any line that would
 * name an archive file. write_lockfile builds an EnvLockfile from parse_requirements and a given
 * hash and writes it through to_text. read_lockfile checks the text is UTF-8 before parsing it
 * field by field.
 */
#include "worker/lockfile.h"

#include <algorithm>
#include <cstring>

#include "core/s3_sign.h"
#include "core/store.h"
#include "core/text.h"

namespace vela::worker {

using core::De;
using core::TreeKind;

namespace {

// The length of the line break that starts at s[i], 0 if none does: the
// breaks of Python's str.splitlines, with which pip reads a requirements
// file (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS), in UTF-8.
size_t line_break_at(std::string_view s, size_t i) {
  // The switch is on the unsigned byte so that the lead bytes 0xC2 and 0xE2 match.
  switch (static_cast<unsigned char>(s[i])) {
    // CR LF counts as one break of 2 bytes. substr at the end yields an empty view, so a lone CR
    // as the last byte gives 1 and never reads past the text.
    case '\r': return s.substr(i + 1, 1) == "\n" ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E: return 1;
    // NEL is 0xC2 0x85 in UTF-8; any other 0xC2 sequence is no break.
    case 0xC2: return s.substr(i + 1, 1) == "\x85" ? 2 : 0;
    // LS and PS are the three-byte sequences E2 80 A8 and E2 80 A9.
    case 0xE2: return s.substr(i + 1, 2) == "\x80\xa8" || s.substr(i + 1, 2) == "\x80\xa9" ? 3 : 0;
    default: return 0;
  }
}

}  // namespace

std::vector<std::string_view> requirement_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The end of the text counts as a break of length 1, so a last line with no newline is still
  // kept: "a\nb" gives "a" and "b", and i then passes size() and the loop ends.
  for (size_t i = 0; i <= text.size();) {
    const size_t brk = i < text.size() ? line_break_at(text, i) : 1;
    if (brk == 0) {
      ++i;
      continue;
    }
    const std::string_view line = core::text::trim_white_space(text.substr(start, i - start));
    // Lines are trimmed; empty lines and lines whose first character is '#' are dropped. A '#'
    // later in a line stays part of it.
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    i += brk;
    start = i;
  }
  return lines;
}

std::string requirements_hash(std::string_view text) {
  // The hash covers only the kept lines, sorted, so comments, blank lines, surrounding white space
  // and line order leave it unchanged: "b\na" and "a\n# x\nb" both feed "a\nb\n".
  std::vector<std::string_view> lines = requirement_lines(text);
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(lines.begin(), lines.end());
  std::string fed;
  for (auto line : lines) {
    fed.append(line);
    fed.push_back('\n');
  }
  return core::s3::sha256_hex(fed);
}

RequirementMap parse_requirements(std::string_view text) {
  RequirementMap map;
  auto key = [](std::string_view s) { return core::text::to_lower(core::text::trim_white_space(s)); };
  for (std::string_view line : requirement_lines(text)) {
    // "==" is looked for first. "NumPy == 1.26" gives key "numpy" with value "1.26". A later line
    // with the same key replaces an earlier one.
    if (size_t at = line.find("=="); at != std::string_view::npos) {
      map[key(line.substr(0, at))] = std::string(core::text::trim_white_space(line.substr(at + 2)));
    } else if (size_t ge = line.find(">="); ge != std::string_view::npos) {
      // The operator is kept in the value and the rest is left untrimmed: "pkg>=2" gives "pkg"
      // with value ">=2".
      map[key(line.substr(0, ge))] = ">=" + std::string(line.substr(ge + 2));
    } else if (size_t le = line.find("<="); le != std::string_view::npos) {
      map[key(line.substr(0, le))] = "<=" + std::string(line.substr(le + 2));
    } else {
      // The whole lowercased line is the key here, extras and markers included.
      map[core::text::to_lower(line)] = "latest";
    }
  }
  return map;
}

// ---------------------------------------------------------------- requirement check

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool name_inner(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }
bool version_char(char c) { return alnum(c) || c == '.' || c == '*' || c == '+' || c == '!' || c == '_' || c == '-'; }
bool marker_name_char(char c) { return alnum(c) || c == '_' || c == '.'; }
// Inside a marker's quoted string: no white space, so that no word of the
// line can start with '-' (pip takes such a word for an option).
bool marker_text_char(char c) { return alnum(c) || (c != '\0' && std::strchr("._-+*!", c) != nullptr); }

// A small scanner over one line; each step returns false on a refusal and
// leaves its reason in `why`.
struct Scan {
  // s is the trimmed line, i the read position, and why the reason of the last refusal.
  std::string_view s;
  size_t i = 0;
  const char* why = nullptr;

  bool at_end() const { return i >= s.size(); }
  // peek gives '\0' at the end, so the character tests fail there without a bounds check.
  char peek() const { return at_end() ? '\0' : s[i]; }
  void spaces() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool fail(const char* reason) {
    why = reason;
    return false;
  }
  bool identifier(const char* reason) {
    if (!alnum(peek())) return fail(reason);
    while (!at_end() && name_inner(s[i])) ++i;
    // The first character was alphanumeric, so i is at least 1 here. A name like "foo-" is
    // refused.
    if (!alnum(s[i - 1])) return fail("a name must end with a letter or digit");
    return true;
  }
  // Steps over a version comparison operator, if one is next.
  bool comparison() {
    // Longer operators come first, so "===" is not read as "==" and "<=" is not read as "<".
    static constexpr std::string_view kOps[] = {"===", "==", "!=", "~=", ">=", "<=", "<", ">"};
    const auto op = std::find_if(std::begin(kOps), std::end(kOps), [&](std::string_view o) { return s.substr(i).starts_with(o); });
    if (op == std::end(kOps)) return false;
    i += op->size();
    return true;
  }
  bool extras() {
    ++i;  // '['
    spaces();
    // Empty extras "[]" are accepted.
    if (peek() == ']') {
      ++i;
      return true;
    }
    for (;;) {
      spaces();
      if (!identifier("extras must be names")) return false;
      spaces();
      if (peek() == ',') {
        ++i;
        continue;
      }
      if (peek() == ']') {
        ++i;
        return true;
      }
      return fail("extras must be names between '[' and ']'");
    }
  }
  bool clause() {
    spaces();
    if (!comparison()) return fail("a version clause must start with a comparison");
    spaces();
    // "==*" is refused, while "==1.*" passes because '*' is only allowed after the first
    // character.
    if (!alnum(peek())) return fail("a version must start with a letter or digit");
    const size_t start = i;
    while (!at_end() && version_char(s[i])) ++i;
    if (i == start) return fail("a comparison needs a version");
    spaces();
    return true;
  }
  // An environment marker: comparisons of names and quoted strings, joined
  // with "and" / "or", in parentheses.
  bool marker_or(int depth = 0) {
    // depth counts open parentheses. Nesting deeper than 32 is refused, which bounds the
    // recursion.
    if (depth > 32) return fail("an environment marker nested too deeply");
    if (!marker_and(depth)) return false;
    // "or" binds looser than "and" because each "or" operand is a whole and-chain.
    while (keyword("or")) {
      if (!marker_and(depth)) return false;
    }
    return true;
  }
  bool marker_and(int depth) {
    if (!marker_expr(depth)) return false;
    while (keyword("and")) {
      if (!marker_expr(depth)) return false;
    }
    return true;
  }
  bool marker_expr(int depth) {
    spaces();
    if (peek() == '(') {
      ++i;
      if (!marker_or(depth + 1)) return false;
      spaces();
      if (peek() != ')') return fail("unbalanced parenthesis in the environment marker");
      ++i;
      return true;
    }
    if (!marker_value()) return false;
    spaces();
    // Once "not" is matched, "in" must follow it; otherwise there is no comparison and the line is
    // refused.
    const bool compared = comparison() || (keyword("not") ? keyword("in") : keyword("in"));
    if (!compared) return fail("expected a comparison, \"in\" or \"not in\" in the environment marker");
    return marker_value();
  }
  bool marker_value() {
    spaces();
    const char q = peek();
    if (q == '\'' || q == '"') {
      ++i;
      while (!at_end() && marker_text_char(s[i])) ++i;
      // The closing quote must be the same character as the opening one.
      if (peek() != q) return fail("unexpected character in a quoted string of the environment marker");
      ++i;
      return true;
    }
    if (!((q >= 'a' && q <= 'z') || (q >= 'A' && q <= 'Z') || q == '_'))
      return fail("expected a name or a quoted string in the environment marker");
    const size_t start = i;
    while (!at_end() && marker_name_char(s[i])) ++i;
    const std::string_view word = s.substr(start, i - start);
    // The keywords cannot stand as bare names, so "and == 'x'" is refused.
    if (word == "and" || word == "or" || word == "in" || word == "not")
      return fail("expected a name or a quoted string in the environment marker");
    return true;
  }
  // The word `w` followed by a space, a quote, a parenthesis or the end.
  bool keyword(std::string_view w) {
    spaces();
    if (!s.substr(i).starts_with(w)) return false;
    const size_t after = i + w.size();
    // A keyword must not run on into a name character, so "order" is not read as "or" followed by
    // "der".
    if (after < s.size() && (marker_name_char(s[after]))) return false;
    i = after;
    return true;
  }
  bool versions() {
    // A version list may be wrapped in parentheses, as in "(>=1,<2)".
    const bool paren = peek() == '(';
    if (paren) ++i;
    for (;;) {
      if (!clause()) return false;
      // clause has already skipped the spaces after a version, so a comma may follow directly.
      if (peek() != ',') break;
      ++i;
    }
    if (paren) {
      if (peek() != ')') return fail("unbalanced parenthesis");
      ++i;
    }
    return true;
  }
};

// The endings pip takes for an archive to install from (in any case), and
// eggs.
constexpr std::string_view kArchiveEndings[] = {".whl", ".zip",  ".tar",    ".tar.gz",   ".tgz",
                                                ".tar.bz2", ".tbz", ".tar.xz", ".txz",    ".tlz",
                                                ".tar.lz",  ".tar.lzma", ".egg"};

bool ends_like_archive(std::string_view s) {
  // Trimmed and lowercased first, so "Pkg.TAR.GZ" matches ".tar.gz".
  const std::string lower = core::text::to_lower(core::text::trim_white_space(s));
  return std::any_of(std::begin(kArchiveEndings), std::end(kArchiveEndings),
                     [&](std::string_view e) { return lower.ends_with(e); });
}

// Whether pip would take the line for a file name: the part before any
// marker, with or without its extras, ends like an archive.
bool names_a_file(std::string_view line) {
  // head is the text before the first ';', which is where a marker would start.
  std::string_view head = core::text::trim_white_space(line.substr(0, line.find(';')));
  if (ends_like_archive(line) || ends_like_archive(head)) return true;
  // Stripping the extras lets "foo.zip[x]" be tested as "foo.zip".
  if (head.ends_with(']')) head = head.substr(0, head.rfind('['));
  return ends_like_archive(head);
}

}  // namespace

std::optional<std::string> check_requirement_line(std::string_view line) {
  Scan sc{core::text::trim_white_space(line)};
  auto refuse = [&](const char* why) {
    // The refusal quotes the line as given, not the trimmed copy.
    return "invalid requirement " + core::text::debug_str(line) + ": " + why;
  };
  // pip reads any word that starts with '-' as an option, wherever it is.
  for (size_t i = 0; i < sc.s.size(); ++i) {
    // A '-' is refused only where it starts a word; "scikit-learn" passes.
    if (sc.s[i] == '-' && (i == 0 || sc.s[i - 1] == ' ' || sc.s[i - 1] == '\t'))
      return refuse("pip options are not accepted");
  }
  for (size_t i = 0; i < sc.s.size(); ++i) {
    const auto c = static_cast<unsigned char>(sc.s[i]);
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. A tab is below 0x20, so it is
    // refused too, and only spaces separate words after this check.
    const bool c1 = c == 0xC2 && i + 1 < sc.s.size() && static_cast<unsigned char>(sc.s[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) return refuse("control characters are not accepted");
  }
  // A plain requirement's text may still end like an archive, and pip then
  // installs the file of that name from the directory it runs in. (No path
  // separator passes the scan: names, versions and marker strings have none.)
  auto accepted = [&]() -> std::optional<std::string> {
    // The archive test runs only after the grammar has accepted the line.
    if (names_a_file(sc.s)) return refuse("archive file names are not accepted");
    return std::nullopt;
  };
  // The grammar is, in order: a name, optional extras, optional versions, then an optional marker.
  if (!sc.identifier("a requirement must start with a package name")) return refuse(sc.why);
  sc.spaces();
  if (sc.peek() == '[' && !sc.extras()) return refuse(sc.why);
  sc.spaces();
  // '\0' is ruled out because strchr would find the string's own terminator.
  if (std::strchr("<>=!~(", sc.peek()) != nullptr && sc.peek() != '\0' && !sc.versions()) return refuse(sc.why);
  sc.spaces();
  if (sc.peek() == ';') {
    ++sc.i;
    // "pkg ;" is refused.
    if (core::text::trim_white_space(sc.s.substr(sc.i)).empty()) return refuse("an empty environment marker");
    if (!sc.marker_or()) return refuse(sc.why);
    sc.spaces();
    if (!sc.at_end()) return refuse("only an environment marker may follow ';'");
    return accepted();
  }
  // Any other trailing text is refused, for example "pkg @ something".
  if (!sc.at_end()) return refuse("only a name, extras, versions and a marker are accepted (no URLs, paths or comments)");
  return accepted();
}

// Only an exact "name==version" is accepted. "Foo == 2.0" gives {"Foo", "2.0"} with the name's
// case kept; "===", "x==1.*" and anything after the version all give nullopt.
std::optional<Pin> parse_pin(std::string_view line) {
  Scan sc{core::text::trim_white_space(line)};
  if (!sc.identifier("")) return std::nullopt;
  const std::string_view name = sc.s.substr(0, sc.i);
  sc.spaces();
  if (!sc.s.substr(sc.i).starts_with("==") || sc.s.substr(sc.i).starts_with("===")) return std::nullopt;
  sc.i += 2;
  sc.spaces();
  const size_t start = sc.i;
  while (!sc.at_end() && version_char(sc.s[sc.i]) && sc.s[sc.i] != '*') ++sc.i;
  if (sc.i == start || !sc.at_end()) return std::nullopt;
  return Pin{std::string(name), std::string(sc.s.substr(start))};
}

core::Result<std::string, std::string> checked_requirements(std::string_view text) {
  std::string kept;
  for (std::string_view line : requirement_lines(text)) {
    // The first refused line ends the check with its error.
    if (auto bad = check_requirement_line(line)) return core::Result<std::string, std::string>::failure(std::move(*bad));
    // The kept text is the trimmed lines, each ending in '\n', with comments and blank lines left
    // out.
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

// ---------------------------------------------------------------- lockfile

std::string EnvLockfile::to_text() const {
  // The JSON is written by hand with a two-space indent, and the packages appear in the map's
  // iteration order.
  std::string out = "{\n  \"packages\": ";
  if (packages.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    size_t k = 0;
    for (const auto& [pkg, version] : packages) {
      out += "    ";
      core::json::write_str(out, pkg);
      out += ": ";
      core::json::write_str(out, version);
      // Every entry but the last gets a comma.
      out += ++k < packages.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += ",\n  \"requirements_hash\": ";
  core::json::write_str(out, requirements_hash);
  out += ",\n  \"env_type\": ";
  core::json::write_str(out, name(env_type));
  out += ",\n  \"python_version\": ";
  core::json::write_str(out, python_version);
  out += "\n}";
  return out;
}

namespace {

// The order of these fields matches the case numbers 0 to 3 in read_lockfile_node.
constexpr core::Field kLockfileFields[] = {
    {"packages"}, {"requirements_hash"}, {"env_type"}, {"python_version"}};

RequirementMap read_packages(const De& de, uint32_t i) {
  if (de.kind(i) != TreeKind::Map) de.invalid_type(i, "a map");
  RequirementMap map;
  de.for_each_member(i, [&](uint32_t key, uint32_t value) {
    std::string name(de.read_str(key));
    // If a key appears twice, its later value replaces the earlier one.
    map[std::move(name)] = std::string(de.read_str(value));
  });
  return map;
}

EnvType read_env_type(const De& de, uint32_t i) {
  uint32_t payload = core::kAbsent;
  // The env type is read as an external tag from kEnvTypeNames, and its payload must be a unit.
  const auto t = static_cast<EnvType>(core::read_external_tag(de, i, kEnvTypeNames, false, payload));
  core::read_unit_payload(de, payload);
  return t;
}

EnvLockfile read_lockfile_node(const De& de, uint32_t i) {
  EnvLockfile lf;
  core::visit_fields(de, i, "struct EnvLockfile", kLockfileFields, [&](size_t k, uint32_t node) {
    switch (k) {
      case 0: lf.packages = read_packages(de, node); break;
      case 1: lf.requirements_hash = std::string(de.read_str(node)); break;
      case 2: lf.env_type = read_env_type(de, node); break;
      // This case is field 3, python_version.
      default: lf.python_version = std::string(de.read_str(node)); break;
    }
  });
  return lf;
}

}  // namespace

core::Result<EnvLockfile, std::string> read_lockfile_text(std::string_view text) {
  return core::read_json<EnvLockfile>(text, [](const De& de, uint32_t i) { return read_lockfile_node(de, i); });
}

core::Result<EnvLockfile, std::string> read_lockfile(const std::filesystem::path& path) {
  std::string text;
  if (int e = core::store_io::read_file_errno(path, text); e != 0) return std::string(std::strerror(e));
  // UTF-8 is checked before the JSON is parsed.
  if (!core::text::valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  return read_lockfile_text(text);
}

core::Result<void, std::string> write_lockfile(EnvType env_type, const std::filesystem::path& path,
                                               std::string_view requirements, std::string_view hash) {
  // The packages come from parse_requirements of the text; python_version is the constant
  // kLockfilePythonVersion.
  EnvLockfile lf{parse_requirements(requirements), std::string(hash), env_type, std::string(kLockfilePythonVersion)};
  if (int e = core::store_io::write_file_errno(path, lf.to_text()); e != 0)
    return "Failed to write lockfile: " + std::string(std::strerror(e));
  return {};
}

}  // namespace vela::worker
