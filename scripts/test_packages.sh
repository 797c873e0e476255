#!/usr/bin/env bash
# scripts/test_packages.sh [BUILD]: builds and checks what users install.
#   - Debian packages (packaging/packaging.cmake) from the native build BUILD
#     (default ./build, as test.sh) and from the cross builds BUILD-<triple>
#     that test.sh makes, where they exist; each build directory is
#     reconfigured in place with the prefix /usr (only the command relinks).
#     lintian must report no error.
#   - amd64: the packages installed with dpkg --root into a throwaway root,
#     whose dpkg database holds only the host's entries of the packages they
#     depend on (so dpkg checks the dependencies against the versions this
#     machine has, and their files come from the host); there the installed
#     command runs and C and C++ programs build against the installed -dev
#     package (tests/install/check_prefix.sh).
#   - arm64, armhf: architecture, files and dependencies of each package.
#   - Python: `pip wheel .` (keeping its build directory in BUILD/wheel, so a
#     second run rebuilds only what changed), the wheel installed into a fresh
#     venv with a smoke test on the virtual chip; an sdist made and checked to
#     carry every tracked file. VELORIN_SKIP_WHEEL=1 leaves this out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
velorin_setup
velorin_need_packaging

build=$(realpath -m "${1:-${VELORIN_BUILD_DIR:-$VELORIN_ROOT/build}}")
jobs=$(velorin_jobs)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "test_packages: $*" >&2; exit 1; }

# debs DIR MULTIARCH: the packages of build directory DIR, in DIR/packages,
# with the libraries in Debian's directory of the architecture.
debs() {
  local dir=$1 multiarch=$2
  cmake -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" "$dir" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  rm -rf "$dir/packages"
  cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/packages" >"$dir/packages.log" 2>&1 ||
    { cat "$dir/packages.log" >&2; fail "cpack failed in $dir"; }
  rm -rf "$dir/packages/_CPack_Packages"
  velorin_log "lintian: $dir/packages"
  lintian --fail-on error "$dir"/packages/*.deb 2>&1 | grep -v '^running with root privileges' || true
  lintian --fail-on error "$dir"/packages/*.deb >/dev/null 2>&1 || fail "lintian reports errors in $dir/packages"
}

# check_debs DIR ARCH ELF: each package of DIR is for ARCH, its programs and
# libraries are ELF files of that machine, it has its files and its
# dependencies are the packages of that architecture (no cross packages).
check_debs() {
  local dir=$1 arch=$2 elf=$3 deb name files f
  for name in libvelorin0 libvelorin-dev velorin; do
    deb=$(ls "$dir"/packages/${name}_*_"$arch".deb 2>/dev/null) || fail "no $name package for $arch in $dir/packages"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
    files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
    case $name in
      libvelorin0) want="lib/*/libvelorin.so.0 lib/*/libvelorin.so.0.* share/doc/libvelorin0/copyright" ;;
      libvelorin-dev) want="include/velorin/bno055.hpp include/velorin/bno055_c.h lib/*/libvelorin.so
                            lib/*/cmake/velorin/velorinConfig.cmake lib/*/pkgconfig/velorin.pc" ;;
      velorin) want="bin/velorin lib/*/velorin/libvelorin_sim.so lib/*/velorin/libvelorin_sim_preload.so
                     share/man/man1/velorin.1.gz share/bash-completion/completions/velorin
                     lib/udev/rules.d/60-velorin-i2c.rules lib/sysusers.d/velorin-i2c.conf" ;;
    esac
    for f in $want; do
      # shellcheck disable=SC2254
      grep -qx "/usr/$(echo "$f" | sed 's/\*/[^\/]*/g')" <<<"$files" || fail "$deb lacks /usr/$f"
    done
    dpkg-deb -x "$deb" "$work/x-$arch-$name"
    while IFS= read -r f; do
      file -b "$f" | grep -q "$elf" || fail "$deb: ${f#"$work"/x-*/} is not $elf: $(file -b "$f")"
    done < <(find "$work/x-$arch-$name" -type f \( -name '*.so*' -o -path '*/bin/*' \))
    deps=$(dpkg-deb -f "$deb" Depends)
    case $name in
      libvelorin-dev) [[ $deps == *"libvelorin0 (= "* ]] || fail "$deb does not depend on libvelorin0: $deps" ;;
      *) [[ $deps =~ (^|, )libc6\ \(\>=\ [0-9] && $deps =~ (^|, )libstdc\+\+6\ \(\>=\ [0-9] ]] ||
           fail "$deb: no versioned libc6 and libstdc++6 dependencies: $deps" ;;
    esac
    [[ $deps != *-cross* ]] || fail "$deb depends on cross-compiler packages: $deps"
    printf '  %-16s %-6s Depends: %s\n' "$name" "$arch" "$deps"
  done
}

velorin_log "Debian packages (amd64) from $build"
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a build directory (run test.sh, or velorin_build $build)"
debs "$build" "$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
host_arch=$(dpkg --print-architecture)
check_debs "$build" "$host_arch" "$(case $host_arch in amd64) echo x86-64;; arm64) echo aarch64;; *) echo ELF;; esac)"

velorin_log "Installing them with dpkg into a throwaway root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/available"
: >"$root/var/lib/dpkg/status"
for dep in $(for d in "$build"/packages/*.deb; do dpkg-deb -f "$d" Depends; done |
             tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | grep -v '^libvelorin' | sort -u); do
  dpkg-query -s "$dep" >>"$root/var/lib/dpkg/status" 2>/dev/null || fail "$dep is not installed here"
  echo >>"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/info/$dep.list"; : >"$root/var/lib/dpkg/info/$dep:$host_arch.list"
done
dpkg --root="$root" --log=/dev/null -i "$build"/packages/*.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i into the throwaway root failed"; }
for name in libvelorin0 libvelorin-dev velorin; do
  dpkg --root="$root" -s "$name" | grep -q '^Status: install ok' || fail "$name is not installed in the root"
done
tests/install/check_prefix.sh "$root/usr"

if [ "${VELORIN_SKIP_ARM:-0}" = 1 ]; then
  velorin_log "arm64, armhf packages: not built (VELORIN_SKIP_ARM=1)"
elif ! velorin_have_cross; then
  velorin_log "!!!!!!!! arm64, armhf packages: not built (no cross toolchains)"
else
  for triple in aarch64-linux-gnu arm-linux-gnueabihf; do
    dir=$build-$triple
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      velorin_log "!!!!!!!! no cross build in $dir: its packages are not built"
      continue
    fi
    case $triple in aarch64-*) arch=arm64 elf="ARM aarch64" ;; *) arch=armhf elf="ARM, EABI5" ;; esac
    velorin_log "Debian packages ($arch) from $dir"
    debs "$dir" "$triple"
    check_debs "$dir" "$arch" "$elf"
  done
fi

if [ "${VELORIN_SKIP_WHEEL:-0}" != 1 ]; then
  velorin_log "Python wheel (pip wheel ., build directory $build/wheel) and sdist"
  "$VELORIN_PY" -m pip wheel -q --no-deps --no-build-isolation -w "$work/dist" \
    -Cbuild-dir="$build/wheel" . || fail "pip wheel . failed"
  wheel=$(ls "$work"/dist/velorin-*.whl)
  contents=$("$VELORIN_PY" -m zipfile -l "$wheel" | awk 'NR > 1 {print $1}' | grep -v '\.dist-info/' | sort | tr '\n' ' ')
  [[ $contents =~ ^velorin\.cpython-313-[^\ ]*\.so\ velorin\.pyi\ $ ]] ||
    fail "the wheel should carry the module and its stub only: $contents"
  "$VELORIN_PY" -m venv "$work/venv"
  "$work/venv/bin/python" -m pip install -q --no-index "$wheel"
  (cd "$work" && LD_PRELOAD="$build/sim/libvelorin_sim_preload.so" VELORIN_SIM_I2C=/dev/i2c-1 VELORIN_SIM_MOTION=1 \
     VELORIN_SIM_BOOT_MS=20 "$work/venv/bin/python" - <<'PY'
import velorin
print("velorin", velorin.__version__, "from", velorin.__file__)
with velorin.BNO055(0x28, "/dev/i2c-1") as imu:
    assert imu.begin(velorin.OpMode.NDOF), imu.last_error()
    data = imu.get_all_data()
    assert data is not None
    g = sum(c * c for c in data.accel) ** 0.5   # the moving chip feels gravity
    assert 5.0 < g < 15.0, tuple(data.accel)
    print("a reading from the virtual chip:", tuple(data.accel), data.temp)
PY
  ) || fail "the installed wheel does not pass its smoke test"
  (cd "$VELORIN_ROOT" && "$VELORIN_PY" -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' "$work/sdist" >/dev/null) ||
    fail "the sdist does not build"
  sdist=$(ls "$work"/sdist/velorin-*.tar.gz)
  if git -C "$VELORIN_ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    missing=$(comm -23 <(git -C "$VELORIN_ROOT" ls-files | sort) \
                       <(tar -tzf "$sdist" | sed 's|^[^/]*/||' | sort))
    [ -z "$missing" ] || fail "the sdist lacks tracked files: $missing"
  fi
  echo "  $(basename "$wheel"), $(basename "$sdist"): built; the wheel installs, imports and reads the virtual chip"
fi
velorin_log "Packages: all checks passed"
