#!/bin/sh
# Runs the cross-built Windows host under wine against the recording test engine, on an X
# server of its own that is large enough for a 1920 x 1080 window. All cases share one wine
# prefix (created once, then reused) and one wineserver, so wine starts up only once.
# Exit 77 (ctest: skipped) when the cross build, wine or Xvfb is not available.
set -u
host_dir=$1
prefix=$2
host_exe="$host_dir/tavren pro.exe"

for f in "$host_exe" "$host_dir/data/app.so" "$host_dir/utils_test.exe"; do
    if [ ! -f "$f" ]; then
        echo "skip: $f was not built (no mingw-w64 cross compiler)"
        exit 77
    fi
done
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
wineserver="$(dirname "$wine")/wineserver"
command -v Xvfb >/dev/null 2>&1 || { echo "skip: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    timeout 30 "$wineserver" -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "skip: Xvfb did not start"; exit 77; }
DISPLAY=":$(cat "$work/display")"

mkdir -p "$prefix"
export DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
# The first run creates the prefix; give it time, but never hang. The server then stays up
# until the end so later launches are quick.
if ! timeout 240 "$wine" wineboot -i >"$work/wineboot.log" 2>&1; then
    cat "$work/wineboot.log"
    echo "skip: wine cannot start here"
    exit 77
fi
"$wineserver" -p 2>/dev/null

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
# The C runtime writes text-mode lines ending in CR LF.
has() { tr -d '\r' <"$1" | grep -qxF -- "$2"; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

set_dpi() {
    timeout 60 "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}

run_host() { # run_host NAME [ARGS...]: log, stdout, stderr and exit code in $work/NAME.*
    name=$1
    shift
    TAVREN_TEST_ENGINE_LOG="$work/$name.log" timeout 60 "$wine" "$host_exe" "$@" \
        >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.rc"
    echo "--- $name: exit $(cat "$work/$name.rc")"
    cat "$work/$name.log" 2>/dev/null
    cat "$work/$name.err"
}

# The command line and the window bookkeeping on their own.
timeout 60 "$wine" "$host_dir/utils_test.exe" >"$work/utils.out" 2>&1
utils_rc=$?
cat "$work/utils.out"
check "host units: command line, live-window count, class registrar" [ "$utils_rc" -eq 0 ]

# 144 DPI: the whole life of a window, with arguments in several scripts.
set_dpi 144
arg1="中文 参数"
arg2="café"
arg3="🚀"
run_host full "$arg1" "$arg2" plain "$arg3"
log="$work/full.log"
check "exit code 0 after the window is destroyed" [ "$(cat "$work/full.rc")" = 0 ]
check "no console of its own without a parent console or debugger" has "$log" "console none"
check "DPI of the nearest monitor asked" has "$log" "dpi-for-monitor 144"
check "window created at (15, 15) 1920 x 1080 at 144 DPI" has "$log" 'top-level "tavren pro" visible=1 15 15 1920 1080'
check "engine built from data/ with its paths" \
    has "$log" 'engine-create assets=data\assets icu=data\icudtl.dat aot=data\app.so entry=- argc=4'
check "non-ASCII arguments reach the engine as UTF-8" sh -c "
    grep -qxF 'arg 0 $(hex "$arg1")' '$log' && grep -qxF 'arg 1 $(hex "$arg2")' '$log' &&
    grep -qxF 'arg 2 $(hex plain)' '$log' && grep -qxF 'arg 3 $(hex "$arg3")' '$log'"
check "version block read back as name, version and package name" \
    has "$log" "package error=0 name=tavren pro version=1.0.0 internal=tavrenpro"
check "plug-ins registered in order, each with its own registrar" sh -c "
    grep '^plugin ' '$log' | cut -d' ' -f3 | tr '\n' ' ' | grep -qxF 'WebViewWindowPlugin FileSelectorPlugin PermissionHandlerPlugin SystemProxyPlugin ScreenInfoPlugin TrayPlugin UrlLauncherPlugin WindowManagerPlugin '"
check "view sized to the client area" sh -c "
    grep -q '^view-controller-create 19[0-9][0-9] 10[0-9][0-9]\$' '$log' && grep -qxF 'attached fills-client' '$log'"
check "window class icon is icon 101 of the executable" has "$log" "class-icon present"
check "manifest makes the process per-monitor DPI aware" has "$log" "dpi-awareness 2"
check "view has the keyboard focus" has "$log" "focus view"
check "DPI change moves the window to the suggested rectangle" has "$log" "dpi-changed 100 80 1000 700"
check "size message resizes the child to the client area" has "$log" "resized fills-client"
check "font change reloads the engine's fonts" has "$log" "reload-fonts"
check "a message the engine handles gets the engine's result" has "$log" "handled-result 42"
check "activation gives the view the focus" has "$log" "activate focus view"
check "destroying the window shuts the engine down" has "$log" "view-controller-destroy"

# 120 DPI, with an engine whose view controller cannot be created.
set_dpi 120
TAVREN_TEST_ENGINE_FAIL=view run_host failing
log="$work/failing.log"
check "window created at (12, 12) 1600 x 900 at 120 DPI" has "$log" 'top-level "tavren pro" visible=1 12 12 1600 900'
check "failing engine: exit code 1" [ "$(cat "$work/failing.rc")" = 1 ]
check "failing engine: the line on standard error" has "$work/failing.err" "Failed to create view controller."

# Without a module in data/ the engine cannot start at all.
mkdir -p "$work/alone"
cp "$host_exe" "$work/alone/"
host_exe="$work/alone/tavren pro.exe" run_host alone
check "no module: exit code 1 with the line on standard error" sh -c "
    [ \"\$(cat '$work/alone.rc')\" = 1 ] && tr -d '\\r' <'$work/alone.err' | grep -qxF 'Failed to create view controller.'"

# The module's window facility acts on the host's window through the host's services.
set_dpi 96
TAVREN_TEST_ENGINE_SCENARIO=window run_host window
log="$work/window.log"
check "the host hands the engine its services" has "$log" "set-host complete"
check "close is forwarded to the engine" has "$log" "close-forwarded"
check "close refused while prevent-close is on" has "$log" "after-close window visible"
check "size set in logical pixels" sh -c "tr -d '\\r' <'$log' | grep -q '^sized [0-9-]* [0-9-]* 800 500\$'"
check "no smaller than the minimum size" sh -c "tr -d '\r' <'$log' | grep -q '^below-minimum [0-9-]* [0-9-]* 400 300\$'"
check "centred in the work area" has "$log" "centered yes"
check "hidden (into the tray) and shown again" sh -c "
    grep -qxF 'hidden visible=0 reported=0' '$log' && grep -qxF 'shown visible=1 reported=1' '$log'"
check "exit from the module ends the host with code 0" sh -c "
    grep -qxF 'exit requested' '$log' && [ \"\$(cat '$work/window.rc')\" = 0 ]"
check "exit shuts the engine down" has "$log" "view-controller-destroy"

# Helper processes (guardian, web view window) never get a window of the host's.
TAVREN_TEST_ENGINE_HELPER_EXIT=0 run_host guardian --system-proxy-guardian 'C:\journal.json'
log="$work/guardian.log"
check "guardian start: the engine runs the helper" has "$log" "run-helper"
check "guardian start creates no window" sh -c "! grep -q '^top-level' '$log' && ! grep -q '^view-controller-create' '$log'"
check "guardian start: its exit code is the host's" [ "$(cat "$work/guardian.rc")" = 0 ]
TAVREN_TEST_ENGINE_HELPER_EXIT=3 run_host webview --webview-window 1
log="$work/webview.log"
check "web view start creates no window of the host's" sh -c "
    grep -q '^run-helper' '$log' && ! grep -q '^top-level' '$log' && ! grep -q '^view-controller-create' '$log'"
check "web view start: its exit code is the host's" [ "$(cat "$work/webview.rc")" = 3 ]

set_dpi 96
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
