# Sourced by run.sh and test.sh: installs what is missing (Debian packages, a
# Python 3.13 virtual environment with the build and test tools) and exports
#   VELORIN_PY  the venv's python
#   VELORIN_CMAKE_ARGS  the arguments every configure needs
set -euo pipefail

VELORIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELORIN_VENV=${VELORIN_VENV:-$VELORIN_ROOT/.venv}

velorin_log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

velorin_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root (or sudo) to run: $*" >&2; return 1; fi
}

velorin_apt_install() {
  velorin_log "Installing Debian packages: $*"
  export DEBIAN_FRONTEND=noninteractive
  velorin_sudo apt-get update -qq >&2 || true
  velorin_sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# velorin_need_packages [run]: the packages the builds need; with "run", only
# those of the tool and its demo (no GoogleTest).
velorin_need_packages() {
  local missing=()
  command -v g++ >/dev/null || missing+=(g++)
  command -v gcc >/dev/null || missing+=(gcc)
  command -v make >/dev/null || missing+=(make)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  command -v nm >/dev/null || missing+=(binutils)
  if [ "${1:-}" != run ]; then
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  fi
  [ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)  # velorin view
  [ -f /usr/include/mosquitto.h ] || missing+=(libmosquitto-dev)  # velorin read --mqtt
  if [ "${1:-}" != run ]; then
    # The MQTT tests run a real broker and its clients; the service's unit is
    # checked with systemd-analyze.
    command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || missing+=(mosquitto)
    command -v mosquitto_sub >/dev/null || missing+=(mosquitto-clients)
    command -v openssl >/dev/null || missing+=(openssl)
    command -v systemd-analyze >/dev/null || missing+=(systemd)
  fi
  if [ ${#missing[@]} -gt 0 ]; then velorin_apt_install "${missing[@]}"; fi
}

velorin_find_python() {
  local c
  for c in "${VELORIN_PYTHON:-}" "$(command -v python3.13 2>/dev/null || true)" \
           "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
           /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

# velorin_setup [run]: installs what is missing; with "run", only what
# run.sh's build needs (no GoogleTest), and the Python environment only where
# it can be had: without it (a board whose distribution has no Python 3.13,
# no package index) VELORIN_PY stays empty and run.sh builds the rest. Nothing
# it prints goes to standard output.
velorin_setup() {
  velorin_need_packages "${1:-}"
  VELORIN_CMAKE_ARGS=()
  VELORIN_PY=
  if ! velorin_python_env; then
    [ "${1:-}" = run ] || return 1
    velorin_log "No Python 3.13 environment (set VELORIN_PYTHON to a Python 3.13): building without the Python module"
    VELORIN_PY=
    return 0
  fi
  VELORIN_CMAKE_ARGS=(-DPython_EXECUTABLE="$VELORIN_PY"
                      -Dpybind11_DIR="$("$VELORIN_PY" -m pybind11 --cmakedir)")
  export VELORIN_PY
}

# velorin_python_env: the venv with the build and test tools; sets VELORIN_PY.
velorin_python_env() {
  local py
  if ! py=$(velorin_find_python); then
    velorin_apt_install python3.13 python3.13-venv python3.13-dev || true
    py=$(velorin_find_python) || { echo "Python 3.13 not found (set VELORIN_PYTHON)" >&2; return 1; }
  fi
  if [ ! -x "$VELORIN_VENV/bin/python" ] || ! "$VELORIN_VENV/bin/python" -c \
       'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    velorin_log "Creating the Python 3.13 environment in $VELORIN_VENV"
    rm -rf "$VELORIN_VENV"
    "$py" -m venv "$VELORIN_VENV" >&2 || return 1
  fi
  VELORIN_PY=$VELORIN_VENV/bin/python
  # pytest-xdist: test.sh runs the Python tests with several workers (pytest -n).
  if ! "$VELORIN_PY" -c 'import numpy, paho.mqtt, pybind11, pytest, scikit_build_core, xdist, sys; sys.exit(int(pybind11.__version__.split(".")[0]) < 3)' 2>/dev/null; then
    velorin_log "Installing pybind11, scikit-build-core, pytest, pytest-xdist and paho-mqtt"
    "$VELORIN_PY" -m pip install -q --upgrade pip >&2 || return 1
    "$VELORIN_PY" -m pip install -q "pybind11>=3" "scikit-build-core>=0.10" "pytest>=8" "pytest-xdist>=3" numpy "paho-mqtt>=2" >&2 || return 1
  fi
}

velorin_jobs() { nproc 2>/dev/null || echo 2; }

# Every option the scripts' builds depend on, given at each configure: a build
# directory may have been configured by hand before (the README's install
# steps, say), and its cache must not decide what the scripts build. The
# caller's arguments come after these and win.
VELORIN_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORIN_SANITIZE= -DVELORIN_BUILD_PYTHON=ON
                       -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_TOOLS=ON -DVELORIN_BUILD_SIM=ON
                       -DVELORIN_BUILD_BENCH=ON -DVELORIN_TEST_SHARDS=0 -DVELORIN_BUILD_EXAMPLES=ON)

# velorin_configure DIR [cmake args...]: configure DIR (Ninja, unless DIR was
# already configured with another generator).
velorin_configure() {
  local dir=$1; shift
  local generator=(-G Ninja)
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    generator=()
  fi
  cmake -S "$VELORIN_ROOT" -B "$dir" "${generator[@]}" "${VELORIN_CMAKE_ARGS[@]}" "${VELORIN_BUILD_OPTIONS[@]}" "$@" >/dev/null
}

# velorin_build DIR [cmake args...]: configure and build.
velorin_build() {
  local dir=$1; shift
  velorin_configure "$dir" "$@"
  cmake --build "$dir" -j "$(velorin_jobs)"
}

# velorin_need_cross: installs Debian's cross toolchains for arm64 and armhf and
# qemu-user; fails when they cannot be had.
velorin_have_cross() {
  command -v aarch64-linux-gnu-g++ >/dev/null && command -v arm-linux-gnueabihf-g++ >/dev/null &&
    command -v qemu-aarch64 >/dev/null && command -v qemu-arm >/dev/null
}
velorin_need_cross() {
  velorin_have_cross && return 0
  velorin_apt_install crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user || true
  velorin_have_cross
}

# velorin_need_packaging: what scripts/test_packages.sh and docs.sh need
# (Debian's package tools and checker, Doxygen; pdoc in the venv).
velorin_need_packaging() {
  local missing=()
  command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
  command -v lintian >/dev/null || missing+=(lintian)
  command -v file >/dev/null || missing+=(file)
  command -v doxygen >/dev/null || missing+=(doxygen)
  if [ ${#missing[@]} -gt 0 ]; then velorin_apt_install "${missing[@]}"; fi
}

# velorin_need_docs: pdoc in the venv for the Python reference (docs.sh).
velorin_need_docs() {
  "$VELORIN_PY" -c 'import pdoc' 2>/dev/null && return 0
  velorin_log "Installing pdoc"
  "$VELORIN_PY" -m pip install -q "pdoc>=14"
}
