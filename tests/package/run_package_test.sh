#!/bin/sh
# The .deb as a user gets it: built with CPack, checked with lintian, unpacked into a temporary
# folder, its desktop entry and metadata validated, then the unpacked client started under an
# X server of its own until its window shows. Exit 77 (ctest: skipped) without dpkg or Xvfb.
set -u
build=$1
id=com.morvent.tavrenpro

for tool in cpack dpkg-deb dpkg-shlibdeps Xvfb xwininfo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfb_pid=""
client_pid=""
session_pid=""
cleanup() {
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
    [ -n "$session_pid" ] && wait "$session_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # check WHAT COMMAND...
    what=$1
    shift
    if "$@"; then
        echo "PASS $what"
        passed=$((passed + 1))
    else
        echo "FAIL $what"
        failed=$((failed + 1))
    fi
}

# The package, built from the already built tree (no rebuild inside the test).
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL cpack"
    exit 1
fi
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
check "cpack gives a .deb" [ -n "$deb" ]
[ -n "$deb" ] || exit 1
dpkg-deb --info "$deb" >"$work/info"
sed -n '/Package:/,$p' "$work/info"
check "dependencies come from the binaries" grep -q '^ Depends:.*libqt6core6' "$work/info"
check "the runtime's font and QML modules are dependencies" \
    sh -c "grep '^ Depends:' '$work/info' | grep -q 'fonts-noto-cjk' && grep '^ Depends:' '$work/info' | grep -q 'qml6-module-qtquick-controls'"

if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error --allow-root "$deb" >"$work/lintian.log" 2>&1
    lintian_rc=$?
    cat "$work/lintian.log"
    check "lintian reports no errors" [ "$lintian_rc" -eq 0 ]
else
    echo "lintian is not installed: not checked"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
lib="$root/usr/lib/tavren-pro"
check "program and data/ under the private library folder" \
    test -x "$lib/tavren-pro" -a -f "$lib/data/libapp.so" -a -f "$lib/data/libclash.so"
check "tavren-pro command on the PATH" [ "$(readlink "$root/usr/bin/tavren-pro")" = ../lib/tavren-pro/tavren-pro ]
check "the program finds its module in its own folder" \
    sh -c "ldd '$lib/tavren-pro' | grep -q 'libapp.so => $lib/data/libapp.so'"

desktop="$root/usr/share/applications/$id.desktop"
entry() { grep -qxF -- "$1" "$desktop"; }
check "desktop entry: name, Chinese name, command, icon" \
    sh -c "grep -qx 'Name=Tavren Pro' '$desktop' && grep -q '^Name\[zh_CN\]=' '$desktop' &&
           grep -qx 'Exec=tavren-pro' '$desktop' && grep -qx 'Icon=$id' '$desktop'"
check "desktop entry: Categories=Network;" entry "Categories=Network;"
if command -v desktop-file-validate >/dev/null 2>&1; then
    check "desktop-file-validate" desktop-file-validate "$desktop"
fi
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
if command -v appstreamcli >/dev/null 2>&1; then
    check "appstreamcli validate" appstreamcli validate --no-net --explain "$metainfo"
else
    check "AppStream metadata present" test -f "$metainfo"
fi
icons_ok=true
for size in 16 24 32 48 64 128 256 512; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    file "$png" 2>/dev/null | grep -q "PNG image data, $size x $size" || { echo "bad icon $png"; icons_ok=false; }
done
check "hicolor icons at every size" $icons_ok
check "scalable icon" test -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg"

# The unpacked client, in a home, runtime folder and D-Bus session of its own, on its own X
# server. Its first window is the splash screen.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL Xvfb did not start"; exit 1; }
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
wm_class="$(sed -n 's/^StartupWMClass=//p' "$desktop")"
env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb \
    LANG=C.UTF-8 dbus-run-session -- sh -c 'echo $$ >"$0"; exec tavren-pro' "$work/client.pid" \
    >"$work/client.out" 2>&1 &
session_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/client.pid" ] && break
    sleep 0.1
done
client_pid=$(cat "$work/client.pid" 2>/dev/null)
window=""
shown=false
for _ in $(seq 1 600); do
    if ! kill -0 "$client_pid" 2>/dev/null; then
        break
    fi
    # The splash window: the client's top-level window with its class, mapped.
    window=$(xwininfo -display ":$(cat "$work/display")" -root -tree 2>/dev/null |
        grep -F "\"$wm_class\")" | awk '{print $1}' | while read -r w; do
            if xwininfo -display ":$(cat "$work/display")" -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable'; then
                echo "$w"
                break
            fi
        done)
    if [ -n "$window" ] && grep -q "init tray.." "$work/client.out"; then
        shown=true
        break
    fi
    sleep 0.1
done
cat "$work/client.out"
check "the unpacked client shows its window (WM_CLASS $wm_class, as StartupWMClass says)" $shown
check "the client is still running" kill -0 "$client_pid"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
