// Requirement texts and the lockfile of a Python environment: which lines
// count, their hash, the package map, and "lockfile.json" written and read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace vela::worker {

enum class EnvType : uint8_t { Venv, Conda };

inline constexpr std::string_view kEnvTypeNames[] = {"venv", "conda"};
inline std::string_view name(EnvType t) { return kEnvTypeNames[static_cast<size_t>(t)]; }

// Package name (lower case) to version: the text after "==", ">=" or "<="
// with that operator, or "latest". Any iteration order would do; a sorted
// map keeps written lockfiles stable.
using RequirementMap = std::map<std::string, std::string>;

// The lines that count, read as pip reads a requirements file: split at
// every line break it knows (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS,
// PS), trimmed of Unicode white space, without empty lines and lines
// starting with '#'.
std::vector<std::string_view> requirement_lines(std::string_view text);

// SHA-256 over the kept lines sorted by bytes, each followed by LF, as 64
// lowercase hex digits. Line order, blank and comment lines and surrounding
// white space do not change it; case, inner spacing and repeats do.
std::string requirements_hash(std::string_view text);

// The package map of a requirement text; a later line wins for a name.
RequirementMap parse_requirements(std::string_view text);

// Requirement lines reach pip, as arguments and inside a requirements file,
// so each kept line must be a plain requirement: a name, optional extras,
// optional version clauses and an optional environment marker. Options
// (any word starting with '-'), URLs, paths (any '/' or '\\'), names of
// archives (".whl", ".zip", ".tar.gz" and the others pip installs from),
// comments and control characters are refused. The error names the line.
std::optional<std::string> check_requirement_line(std::string_view line);
// What pip is given of a requirement text: its kept lines, each followed by
// LF, and nothing else (no comment, so no coding declaration, and none of
// the other line breaks), or the first refused line. Its lines, and so its
// hash and package map, are those of the text.
core::Result<std::string, std::string> checked_requirements(std::string_view text);

// A line that asks for one exact version of a distribution and nothing
// else ("scikit-learn==1.5.2"): what a driver captures for its filters.
struct Pin {
  std::string name;
  std::string version;
  bool operator==(const Pin&) const = default;
};
// The pin of a line, if the line is exactly one (no extras, marker or other
// clause; spaces around "==" allowed).
std::optional<Pin> parse_pin(std::string_view line);

struct EnvLockfile {
  RequirementMap packages;
  std::string requirements_hash;
  EnvType env_type = EnvType::Venv;
  std::string python_version;

  bool operator==(const EnvLockfile&) const = default;

  // The indented file form: two spaces per level, no final line end.
  std::string to_text() const;
};

inline constexpr std::string_view kLockfilePythonVersion = "3.11";

// Reads the file form: an object with the four members in any order
// (others skipped, each exactly once) or an array of the four in member
// order; `env_type` as "venv"/"conda" or {"venv": null}/{"conda": null}.
core::Result<EnvLockfile, std::string> read_lockfile_text(std::string_view text);
// The whole file, which must be UTF-8.
core::Result<EnvLockfile, std::string> read_lockfile(const std::filesystem::path& path);

// Builds the lockfile of a requirement text and replaces the file with it;
// the error is "Failed to write lockfile: {}" with the system's text.
core::Result<void, std::string> write_lockfile(EnvType env_type, const std::filesystem::path& path,
                                               std::string_view requirements, std::string_view hash);

}  // namespace vela::worker
