#include "core/pickle_globals.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vela::core {

namespace {

// What the scan knows of one of the two items on top of the stack: a
// string's text, and the memo key it was fetched from, if it was.
struct Slot {
  std::optional<std::string_view> text;
  std::optional<uint64_t> memo_key;
};

// Byte text that reads the same whatever the decoding: short ASCII without
// escapes. Anything else is no name the scan can vouch for.
std::optional<std::string_view> plain(std::string_view s) {
  if (s.size() > 1024) return std::nullopt;
  const bool ok =
      std::all_of(s.begin(), s.end(), [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
  return ok ? std::optional(s) : std::nullopt;
}

// One walk over the opcodes. The first walk takes the strings pushed right
// before each STACK_GLOBAL; where one was fetched from the memo it notes the
// key, and a second walk keeps the memoised strings of those keys alone, so
// a pickle holding many strings costs no memory for them.
class Walk {
 public:
  Walk(std::span<const uint8_t> data, const std::unordered_set<uint64_t>* wanted)
      : p_(reinterpret_cast<const char*>(data.data())), end_(p_ + data.size()), wanted_(wanted) {}

  // False when the scan cannot be sure.
  bool run() {
    while (p_ < end_) {
      const auto op = static_cast<unsigned char>(*p_++);
      if (op == '.') return true;
      if (!step(op)) return false;
    }
    return false;  // cut short: no STOP
  }

  PickleGlobals out;
  std::unordered_set<uint64_t> memo_wanted;  // first walk: keys to keep

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool skip(uint64_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }

  bool le(size_t n, uint64_t& v) {
    if (n > left()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += n;
    return true;
  }

  // A length-prefixed argument; a signed 4-byte length must not be negative.
  bool counted(size_t width, bool is_signed, std::string_view& arg) {
    uint64_t n = 0;
    if (!le(width, n)) return false;
    if (is_signed && (n & 0x80000000u) != 0) return false;
    if (n > left()) return false;
    arg = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  bool line(std::string_view& arg) {
    const void* nl = std::memchr(p_, '\n', left());
    if (nl == nullptr) return false;
    const char* at = static_cast<const char*>(nl);
    arg = std::string_view(p_, static_cast<size_t>(at - p_));
    p_ = at + 1;
    return true;
  }

  static bool decimal(std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  }

  void push(Slot s) {
    below_ = top_;
    top_ = s;
  }
  bool pushed(std::optional<std::string_view> t) {
    push(Slot{t, std::nullopt});
    return true;
  }
  void forget() { top_ = below_ = Slot{}; }

  void note(std::string_view module, std::string_view name) {
    PickleGlobal g{std::string(module), std::string(name)};
    if (std::find(out.globals.begin(), out.globals.end(), g) == out.globals.end()) out.globals.push_back(std::move(g));
  }

  bool memoise(uint64_t key) {
    if (wanted_ == nullptr || !wanted_->contains(key)) return true;
    if (top_.text) {
      memo_[key] = *top_.text;
    } else {
      memo_.erase(key);
    }
    return true;
  }

  bool fetch(uint64_t key) {
    std::optional<std::string_view> text;
    if (auto it = memo_.find(key); it != memo_.end()) text = it->second;
    push(Slot{text, key});
    return true;
  }

  bool stack_global() {
    const Slot module = below_;
    const Slot name = top_;
    bool complete = true;
    for (const Slot* s : {&module, &name}) {
      if (s->text) continue;
      // The first walk keeps no memo: it asks for a second one.
      if (wanted_ == nullptr && s->memo_key) {
        memo_wanted.insert(*s->memo_key);
        complete = false;
        continue;
      }
      return false;
    }
    if (complete) note(*module.text, *name.text);
    forget();
    return true;
  }

  bool step(unsigned char op) {
    std::string_view a;
    std::string_view b;
    uint64_t n = 0;
    switch (op) {
      // Opcodes without an argument; the scan only needs to know that the
      // top of the stack is no longer a string it pushed.
      case '(': case '0': case '1': case '2': case 'N': case 'R': case 'a': case 'b': case 'd':
      case '}': case 'e': case 'l': case ']': case 'o': case 's': case 't': case ')': case 'u':
      case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90:
      case 0x91: case 0x92: case 0x98:
        forget();
        return true;
      case 'J': return forgotten(skip(4));
      case 'K': return forgotten(skip(1));
      case 'M': return forgotten(skip(2));
      case 'G': return forgotten(skip(8));
      case 'F': case 'I': case 'L': return forgotten(line(a));
      case 0x8a: return forgotten(counted(1, false, a));
      case 0x8b: return forgotten(counted(4, true, a));
      case 'C': return forgotten(counted(1, false, a));
      case 'B': return forgotten(counted(4, false, a));
      case 0x8e: case 0x96: return forgotten(counted(8, false, a));
      case 0x80:
        if (!le(1, n)) return false;
        out.protocol = static_cast<int>(n);
        return true;
      case 0x95:  // a frame's opcodes follow inline
        return le(8, n) && n <= left();
      // Text: its UTF-8 is checked by whoever resolves the names.
      case 0x8c: return counted(1, false, a) && pushed(a);
      case 'X': return counted(4, false, a) && pushed(a);
      case 0x8d: return counted(8, false, a) && pushed(a);
      // Byte strings load as ASCII text; raw-unicode-escape and quoted forms
      // count as text only when no escape needs decoding.
      case 'U': return counted(1, false, a) && pushed(plain(a));
      case 'T': return counted(4, true, a) && pushed(plain(a));
      case 'V': return line(a) && pushed(plain(a));
      case 'S':
        if (!line(a)) return false;
        if (a.size() < 2 || (a.front() != '\'' && a.front() != '"') || a.back() != a.front()) return false;
        return pushed(plain(a.substr(1, a.size() - 2)));
      case 'c': case 'i':
        if (!line(a) || !line(b)) return false;
        note(a, b);
        forget();
        return true;
      case 0x93: return stack_global();
      // The memo: MEMOIZE numbers its entries in order, the PUT forms name
      // theirs; Python's own pickler never mixes the two.
      case 0x94:
        if (put_seen_) return false;
        memoize_seen_ = true;
        return memoise(memo_count_++);
      case 'p': case 'q': case 'r':
        return memo_key(op, n) && put(n);
      case 'g': case 'h': case 'j':
        return memo_key(op, n) && fetch(n);
      // Persistent ids, extension codes, out-of-band buffers and anything
      // unknown: the globals cannot be told from the bytes.
      default:
        return false;
    }
  }

  bool forgotten(bool ok) {
    forget();
    return ok;
  }

  // The key of a PUT or GET: a decimal line, one byte or four.
  bool memo_key(unsigned char op, uint64_t& key) {
    std::string_view a;
    if (op == 'p' || op == 'g') return line(a) && decimal(a, key);
    return le(op == 'q' || op == 'h' ? 1 : 4, key);
  }

  bool put(uint64_t key) {
    if (memoize_seen_) return false;
    put_seen_ = true;
    return memoise(key);
  }

  const char* p_;
  const char* end_;
  const std::unordered_set<uint64_t>* wanted_;
  Slot top_;
  Slot below_;
  std::unordered_map<uint64_t, std::string_view> memo_;
  uint64_t memo_count_ = 0;
  bool memoize_seen_ = false;
  bool put_seen_ = false;
};

}  // namespace

std::optional<PickleGlobals> pickle_globals(std::span<const uint8_t> data) {
  Walk first(data, nullptr);
  if (!first.run()) return std::nullopt;
  if (first.memo_wanted.empty()) return std::move(first.out);
  Walk second(data, &first.memo_wanted);
  if (!second.run()) return std::nullopt;
  return std::move(second.out);
}

}  // namespace vela::core
