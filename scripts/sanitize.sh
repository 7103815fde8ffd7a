#!/usr/bin/env bash
# The native tests and the whole pytest suite against a build instrumented with AddressSanitizer and
# UBSan. Its own build folder and environment keep the instrumented module away from build/<tag> and
# .venv; a rerun rebuilds only what changed. Fails on a failing test and on any sanitizer report, a
# report from a child process that a test started included.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/sanitize
VENV=.venv-sanitize
REPORTS=$PWD/$BUILD/reports

secs() { echo $(( $(date +%s) - $1 ))s; }

start=$(date +%s)
TARSEL_VENV=$VENV bash scripts/setup_env.sh
PY=$PWD/$VENV/bin/python
echo "sanitize: environment $(secs "$start")"

start=$(date +%s)
# RelWithDebInfo: the targets set their own optimisation, and the module is not stripped and carries line
# tables, so reports name functions and lines.
"$PY" -m cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_SANITIZE=ON \
    -DTARSEL_NATIVE_TESTS=ON -DTARSEL_WERROR=ON -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$PY" -m cmake --build "$BUILD" --parallel "$(nproc)"
# The environment imports the module straight from the build folder (no copy to keep in step).
site=$("$PY" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
echo "$PWD/$BUILD" > "$site/tarsel_sanitize.pth"
echo "sanitize: build $(secs "$start")"
# The runtimes of the compiler that built the targets (the flags above are GCC's).
CXX_USED=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Reports go to files as well as ending the process, so that one inside a child process fails the run
# even where the test that started the child would have tolerated its exit.
san_common="log_path=$REPORTS/report:print_stacktrace=1:halt_on_error=1"
export UBSAN_OPTIONS=$san_common
export TARSEL_UNDER_SANITIZERS=1  # tests marked no_sanitizer skip themselves

start=$(date +%s)
status=0
# The native tests are all ours, so leak checking stays on for them.
ASAN_OPTIONS="$san_common:detect_leaks=1" "$BUILD/tarsel_native_tests" || status=1
echo "sanitize: native tests $(secs "$start")"

start=$(date +%s)
# CPython is not instrumented, so the ASan runtime must be loaded before the interpreter's own libraries
# (the module alone cannot bring it in). libstdc++ comes with it: ASan hooks the C++ throw routine
# while it starts, and an interpreter that loads libstdc++ only with the module would leave the hook
# empty, ending the process at the first exception the module throws. Leak checking is off there:
# CPython keeps interned objects, module state and arenas alive until the process ends and never frees
# them, which would report thousands of leaks that are not the module's.
LD_PRELOAD="$("$CXX_USED" -print-file-name=libasan.so) $("$CXX_USED" -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="$san_common:detect_leaks=0" \
    "$PY" -m pytest -q tests || status=1
echo "sanitize: pytest $(secs "$start")"

if compgen -G "$REPORTS/report.*" >/dev/null; then
    for f in "$REPORTS"/report.*; do echo "== $f"; cat "$f"; done
    echo "sanitize: sanitizer reports above" >&2
    exit 1
fi
[ "$status" -eq 0 ] || { echo "sanitize: tests failed" >&2; exit 1; }
echo "sanitize: no sanitizer report"
