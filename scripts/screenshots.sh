#!/bin/sh
# Takes pictures of every screen (login, main screen tabs, connect page on and off, proxy page,
# update dialog) in the light and the dark theme, under Xvfb:
#   scripts/screenshots.sh [OUTPUT_DIR]      (default build/dev/screenshots)
# The pictures are for looking at; they are not part of the sources.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/dev"
OUT=${1:-"$BUILD/screenshots"}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" --target screen_shots
mkdir -p "$OUT"
QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD/tests/bin/screen_shots" "$OUT"
echo "pictures in $OUT"
