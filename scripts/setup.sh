#!/usr/bin/env bash
# Installs whatever is missing to build and test vela (Debian packages, a
# Python 3.13 venv in .venv with the dev requirements), then builds and
# installs the vela package into that venv. Safe to run any number of times,
# also after one was cut short (Ctrl-C): steps whose result is already in
# place are skipped, a step is taken for done only once it has ended well,
# and the package build reuses build/py. Installing Debian packages needs
# root; a user who is not root needs none once root has installed them, and
# a Python 3.13 of their own (see python_usable in python_choice.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
cd "$ROOT"

log() { echo "setup: $*" >&2; }
die() { echo "setup: error: $*" >&2; exit 1; }

APT_PACKAGES=(
  g++ ccache clang graphviz
  libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

# Names what is missing when only root could install it.
need_root() {
  [ "$(id -u)" -eq 0 ] || die "$*"
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    # A dpkg run cut short leaves packages half installed, and apt-get
    # refuses to install anything until they are configured.
    dpkg --configure -a
    log "apt-get update"
    apt-get update -qq
    apt_updated=1
  fi
}
apt_install() {
  apt_update_once
  log "apt-get install $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  is_installed "$pkg" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  need_root "these Debian packages are missing: ${missing[*]}; installing them needs root (as root: bash scripts/setup.sh)"
  apt_install "${missing[@]}"
fi

# shellcheck source=scripts/python_choice.sh
. "$ROOT/scripts/python_choice.sh"

# The venv is whole once this file is there: it is written last, once pip
# imports, so a venv whose making was cut short (Ctrl-C while ensurepip runs,
# or ensurepip failing) is made again rather than used without pip.
VENV_MADE="$VENV/.vela-venv-made"
venv_whole() {
  [ -f "$VENV_MADE" ] && python_usable "$VENV/bin/python" pip
}

if ! venv_whole; then
  if ! PY="$(find_python "$VENV")"; then
    need_root "no usable Python 3.13 found: one with venv, ensurepip and its C headers, found as python3.13 on PATH," \
      "as /usr/bin/python3.13 or under \$PYENV_ROOT, ~/.pyenv or /root/.pyenv/versions. Put one of your own on PATH" \
      "(pyenv install 3.13, say), or as root install Debian's (Debian 13: apt-get install python3.13 python3.13-venv" \
      "python3.13-dev)"
    apt_update_once
    if apt-cache show python3.13-venv >/dev/null 2>&1; then
      apt_install python3.13 python3.13-venv python3.13-dev
    fi
    PY="$(find_python "$VENV")" || die "no usable Python 3.13 found. On Debian 13: apt-get install python3.13 python3.13-venv python3.13-dev; on Debian 12: install 3.13 with pyenv under /root/.pyenv"
  fi
  log "creating .venv with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
  python_usable "$VENV/bin/python" pip || die "the new .venv has no pip: run this again"
  touch "$VENV_MADE"
fi

export PATH="$VENV/bin:$PATH"

# Each requirements file is reinstalled only when it changes: the dev
# requirements, then the peers the benchmarks compare against.
install_requirements() {
  local file="$1" stamp="$VENV/$2.stamp" want
  want="$(sha256sum "$file" | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    log "pip install -r $file"
    python -m pip install -q -r "$file"
    echo "$want" > "$stamp"
  fi
}
install_requirements requirements-dev.txt requirements-dev
install_requirements bench/requirements.txt requirements-bench

log "building and installing vela into .venv"
export CCACHE_BASEDIR="$ROOT"
python -m pip install -q --no-build-isolation --no-deps "$ROOT"
