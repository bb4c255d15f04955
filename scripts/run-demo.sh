#!/bin/sh
# Starts the demo panel (with the demo nodes when built in) in the background, beside it Debian's
# ss-server, trojan and v2ray on loopback for the subscription's protocol nodes
# (scripts/demo-servers.sh), then the client, and stops all of it again when the client exits.
# `./tavren run` calls it after the build.
#
#   scripts/run-demo.sh BUILD_DIR [demo options...] [-- client arguments...]
#
# Demo options are those of `tavren-demo --help` (for example --fail-discovery=1,2); they are
# single words. A demo panel that already answers is used as it is and left running.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [demo options...] [-- client arguments...]" >&2
    exit 2
fi
BUILD=$1
shift
DEMO="$BUILD/bin/tavren-demo"
CLIENT="$BUILD/bin/tavren-pro"
LOG="$BUILD/tavren-demo.log"

demo_args=""
while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
        shift
        break
    fi
    demo_args="$demo_args $1"
    shift
done
set -f # $demo_args is split into words below, never globbed

if [ ! -x "$DEMO" ]; then
    echo "run-demo: $DEMO is missing; build first" >&2
    exit 1
fi

demo_pid=""
servers_dir=""
stop_demo() {
    if [ -n "$demo_pid" ]; then
        kill "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
        demo_pid=""
    fi
    if [ -n "$servers_dir" ]; then
        "$(dirname "$0")/demo-servers.sh" stop "$servers_dir" || true
        servers_dir=""
    fi
}
trap 'stop_demo' EXIT
trap 'stop_demo; exit 130' INT
trap 'stop_demo; exit 143' TERM

# shellcheck disable=SC2086
if "$DEMO" --probe $demo_args; then
    echo "run-demo: a demo panel already answers on its ports; using it"
else
    : >"$LOG" # no earlier run's lines may count as ready
    # The protocol servers first, so that the subscription lists the nodes that came up.
    servers_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavren-demo-servers.XXXXXX")
    "$(dirname "$0")/demo-servers.sh" start "$servers_dir" >>"$LOG" 2>&1 || true
    if [ -s "$servers_dir/proxies.yaml" ]; then
        demo_args="$demo_args --protocol-nodes=$servers_dir/proxies.yaml"
    fi
    # shellcheck disable=SC2086
    "$DEMO" $demo_args >>"$LOG" 2>&1 &
    demo_pid=$!
    tries=0
    # Ready once it has printed its addresses (after every port listens).
    until grep -q "^  account" "$LOG" 2>/dev/null; do
        if ! kill -0 "$demo_pid" 2>/dev/null; then
            wait "$demo_pid" 2>/dev/null || true
            demo_pid=""
            echo "run-demo: the demo panel did not start:" >&2
            cat "$LOG" >&2
            exit 1
        fi
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ]; then
            echo "run-demo: the demo panel does not answer after 10 s; see $LOG" >&2
            exit 1
        fi
        sleep 0.1
    done
    cat "$LOG"
    echo "run-demo: demo panel running (pid $demo_pid, log $LOG)"
fi

if [ -x "$CLIENT" ]; then
    # The web engine refuses to run as root with its sandbox on; a development run as root
    # (containers, CI machines) turns it off for the web view windows only.
    if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
        export QTWEBENGINE_DISABLE_SANDBOX=1
    fi
    status=0
    "$CLIENT" "$@" || status=$?
    exit "$status" # the EXIT trap stops the demo
fi

echo "run-demo: the client $CLIENT is not built yet"
if [ -n "$demo_pid" ]; then
    echo "run-demo: the demo panel keeps serving; Ctrl-C stops it"
    wait "$demo_pid" || true
    demo_pid=""
fi
