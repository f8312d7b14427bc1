// Checks for texts from peers that become file names or paths under a
// directory of the worker, so that no id can reach outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vela::worker {

// A single file-name component: letters, digits, '.', '_' and '-' only, not
// empty and not "." or "..". `what` names the text in the error, e.g.
// "pipeline id"; nullopt means the name is safe.
std::optional<std::string> check_safe_name(std::string_view name, std::string_view what);
inline bool is_safe_name(std::string_view name) { return !check_safe_name(name, {}).has_value(); }

// A relative path that stays inside the directory it is joined to: not
// empty, not absolute, no ".." component and no NUL byte.
std::optional<std::string> check_relative_path(std::string_view path, std::string_view what);

}  // namespace vela::worker
