#!/usr/bin/env bash
# Builds and runs every test: the C++ suites through ctest (build/cpp), then
# the Python suite against the package installed in .venv, on several
# processes. build/cpp builds the benchmark programs too, and ctest runs every
# bench under bench/ once in its smoke mode (tests labelled "bench"), so that
# none breaks unseen. Both suites run whatever the other's outcome; the
# command then fails, naming each suite that failed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash "$ROOT/scripts/setup.sh"

export PATH="$ROOT/.venv/bin:$PATH"
# One thread each for the math libraries, unless the run chose otherwise: no
# result depends on it, and OpenMP's threads spin while they wait, so on a
# busy machine a fit with one per core stretches from seconds to minutes.
: "${OMP_NUM_THREADS:=1}" "${OPENBLAS_NUM_THREADS:=1}" "${MKL_NUM_THREADS:=1}" "${BLIS_NUM_THREADS:=1}"
: "${VECLIB_MAXIMUM_THREADS:=1}" "${NUMEXPR_NUM_THREADS:=1}"
export OMP_NUM_THREADS OPENBLAS_NUM_THREADS MKL_NUM_THREADS BLIS_NUM_THREADS VECLIB_MAXIMUM_THREADS NUMEXPR_NUM_THREADS
# Lets ccache hits survive the checkout moving to another directory.
export CCACHE_BASEDIR="$ROOT"
# nproc would answer OMP_NUM_THREADS: the cores this run may use.
JOBS="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"

cmake -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja --log-level=WARNING -DVELA_BUILD_TESTS=ON -DVELA_BUILD_BENCH=ON
cmake --build "$ROOT/build/cpp" -j"$JOBS"
# Tests that need helper servers (moto for S3), and the bench scripts, run
# with this interpreter.
export VELA_TEST_PYTHON="$ROOT/.venv/bin/python"
failed=()
ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j"$JOBS" || failed+=("C++ (ctest)")

# The Python tests mostly wait on workers and their children, so they run on
# more processes than there are cores (pytest-xdist): twice the cores, at
# most one for each GiB of memory free now and at most 16.
free_gib="$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)"
PYTEST_JOBS=$((JOBS * 2))
[ "$PYTEST_JOBS" -le 16 ] || PYTEST_JOBS=16
[ "$PYTEST_JOBS" -le "$free_gib" ] || PYTEST_JOBS="$free_gib"
[ "$PYTEST_JOBS" -ge 1 ] || PYTEST_JOBS=1
python -m pytest -q -n "$PYTEST_JOBS" tests/python || failed+=("Python (pytest)")

if [ "${#failed[@]}" -gt 0 ]; then
  (IFS=','; echo "test.sh: these suites failed: ${failed[*]}" >&2)
  exit 1
fi
