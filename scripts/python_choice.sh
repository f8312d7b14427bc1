# Sourced by setup.sh: which Python 3.13 the set-up makes .venv with. A file
# of its own so that the choice can be checked without setting anything up.

# A usable interpreter is 3.13 with venv support and the C headers; pyenv
# shims and Debian's python3.13 without -venv/-dev fail this check. Modules
# named after the interpreter must import too (pip, in the venv): one start
# checks all.
python_usable() {
  [ -n "$1" ] && [ -x "$1" ] || return 1
  "$1" - "${@:2}" >/dev/null 2>&1 <<'PY'
import os, sys, sysconfig
import ensurepip, venv
assert sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
for name in sys.argv[1:]:
    __import__(name)
PY
}

# Whether the path $1, as written or with its links resolved, lies in the
# directory $2.
lies_in() {
  local dir path
  [ -n "$2" ] || return 1
  dir="$(realpath -m -- "$2")"
  for path in "$(realpath -m -s -- "$1")" "$(realpath -m -- "$1")"; do
    case "$path" in "$dir" | "$dir"/*) return 0 ;; esac
  done
  return 1
}

# The interpreter the venv $1 was made from, as its pyvenv.cfg names it.
venv_origin() {
  local cfg="$1/pyvenv.cfg" key value
  [ -f "$cfg" ] || return 0
  while IFS='= ' read -r key value; do
    case "$key" in
      executable) echo "$value" ;;
      home) echo "$value/python3.13" ;;
    esac
  done < "$cfg"
}

# Where to look, in order: each python3.13 on PATH, then Debian's, then
# pyenv's newest first. A directory of the venv $1 (on PATH when it is
# activated) stands for the interpreter that venv was made from.
python_candidates() {
  local venv="$1" dir root
  local -a dirs
  IFS=: read -r -a dirs <<< "${PATH:-}"
  for dir in "${dirs[@]}"; do
    [ -n "$dir" ] || continue
    if lies_in "$dir" "$venv"; then
      venv_origin "$venv"
    else
      echo "$dir/python3.13"
    fi
  done
  echo /usr/bin/python3.13
  for root in "${PYENV_ROOT:-}" "${HOME:-}/.pyenv" /root/.pyenv; do
    [ -n "$root" ] && ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV
  done
  return 0
}

# The first usable candidate that survives removing the venv $1: never one
# inside it, which the set-up is about to delete before running it.
find_python() {
  local venv="$1" cand
  while IFS= read -r cand; do
    lies_in "$cand" "$venv" && continue
    if python_usable "$cand"; then
      echo "$cand"
      return 0
    fi
  done < <(python_candidates "$venv")
  return 1
}
