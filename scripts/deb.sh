#!/usr/bin/env bash
# Builds the release flavour and makes the Debian package from it with CPack.
# Prints the path of the .deb as the last line of its output.
# Needs dpkg-dev (dpkg-shlibdeps computes the library dependencies).
# Usage: scripts/deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v dpkg-shlibdeps >/dev/null; then
  echo "deb.sh: dpkg-shlibdeps is missing (apt-get install dpkg-dev)" >&2
  exit 1
fi
scripts/build.sh release >&2
build=$PWD/build/release
out=$build/packages
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >&2
debs=("$out"/trivane_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "deb.sh: expected one trivane_*.deb in $out" >&2
  exit 1
fi
echo "${debs[0]}"
