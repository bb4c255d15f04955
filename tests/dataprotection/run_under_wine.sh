#!/bin/sh
# Runs the cross-built DPAPI round trip under wine in a prefix of its own.
# Exit 77 (ctest: skipped) when the cross build or wine is not available.
set -u
exe=$1
prefix=$2
if [ ! -f "$exe" ]; then
    echo "skip: $exe was not built (no x86_64-w64-mingw32-gcc)"
    exit 77
fi
wine=""
for candidate in wine64 wine /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$(command -v "$candidate")
        break
    fi
done
if [ -z "$wine" ]; then
    echo "skip: wine is not installed"
    exit 77
fi
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The first run creates the prefix; give it time, but never hang.
timeout 240 "$wine" "$exe"
rc=$?
timeout 30 "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
exit $rc
