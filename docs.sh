#!/usr/bin/env bash
# ./docs.sh [OUT]: builds the API reference into OUT (default build/docs):
#   OUT/cpp/html/index.html     C++ and C, Doxygen over the installed headers
#   OUT/python/index.html       Python, pdoc from the module and its type stub
# Any warning fails it: an undocumented public name, a broken reference, or a
# disagreement between the module's docstrings and signatures and the stub
# (docs/python/check_docs.py). Builds the Python module first when the build
# directory (VELORIN_BUILD_DIR, default build) has none.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
velorin_setup
velorin_need_packaging
velorin_need_docs
build=$(realpath -m "${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}")
out=$(realpath -m "${1:-$build/docs}")
fail() { echo "docs.sh: $*" >&2; exit 1; }

velorin_log "C++ and C reference (Doxygen) in $out/cpp"
rm -rf "$out/cpp"
mkdir -p "$out/cpp"
{ cat docs/Doxyfile
  echo "OUTPUT_DIRECTORY = $out/cpp"
  echo "WARN_LOGFILE = $out/cpp/warnings.log"
  echo "PROJECT_NUMBER = $(sed -n 's/^project(velorin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
} | doxygen - >/dev/null
if [ -s "$out/cpp/warnings.log" ]; then
  cat "$out/cpp/warnings.log" >&2
  fail "Doxygen warned ($(grep -c . "$out/cpp/warnings.log") lines above)"
fi

velorin_log "Python reference (pdoc) in $out/python"
if ! ls "$build"/python/velorin.cpython-*.so >/dev/null 2>&1; then
  [ -f "$build/CMakeCache.txt" ] || velorin_configure "$build"
  cmake --build "$build" -j "$(velorin_jobs)" --target velorin_python
fi
# The stub next to the module is the one the build copied; take the source's.
cp python/velorin.pyi "$build/python/velorin.pyi"
"$VELORIN_PY" docs/python/check_docs.py "$build/python" || fail "the module and its stub disagree (above)"
rm -rf "$out/python"
PYTHONPATH="$build/python" "$VELORIN_PY" -m pdoc velorin -o "$out/python" 2>"$out/pdoc.log" >/dev/null ||
  { cat "$out/pdoc.log" >&2; fail "pdoc failed"; }
if [ -s "$out/pdoc.log" ]; then cat "$out/pdoc.log" >&2; fail "pdoc warned (above)"; fi
velorin_log "API reference: $out/cpp/html/index.html, $out/python/index.html"
