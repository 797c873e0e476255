#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed tree
# (check_prefix.sh: consumers through find_package and pkg-config, the
# installed velorin command on its virtual chip).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$(dirname "$0")/check_prefix.sh" "$work/prefix"
