/*
 * Checks texts that will name files under a worker directory. check_safe_name allows one component
 * of letters, digits, '.', '_' and '-', and refuses empty, "." and "..". check_relative_path
 * allows '/' but refuses empty, NUL, absolute and any ".." component. Each gives nullopt on
 * success, otherwise a message from refused.
 */
#include "worker/safe_name.h"

#include "core/text.h"

namespace vela::worker {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string refused(std::string_view what, std::string_view text, std::string_view why) {
  return "invalid " + std::string(what) + " " + core::text::debug_str(text) + ": " + std::string(why);
}

}  // namespace

std::optional<std::string> check_safe_name(std::string_view name, std::string_view what) {
  if (name.empty()) return refused(what, name, "must not be empty");
  if (name == "." || name == "..") return refused(what, name, "must not be \".\" or \"..\"");
  for (char c : name) {
    if (!name_char(c)) return refused(what, name, "only letters, digits, '.', '_' and '-' are allowed");
  }
  return std::nullopt;
}

std::optional<std::string> check_relative_path(std::string_view path, std::string_view what) {
  if (path.empty()) return refused(what, path, "must not be empty");
  if (path.find('\0') != std::string_view::npos) return refused(what, path, "must not contain NUL");
  if (path.front() == '/') return refused(what, path, "must be relative");
  size_t start = 0;
  // Using <= also visits the empty piece after a final '/'. For "a/..", start 2 finds no '/', so
  // end is 4 and ".." is refused. Empty pieces such as in "a//b" pass.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return refused(what, path, "must not contain \"..\"");
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vela::worker
