#!/bin/sh
# Checks the system proxy by hand on a GNOME session that is made for the purpose: a private
# D-Bus session with dconf, a virtual display, temporary HOME and XDG folders, its own network
# namespace (root only). The user's own proxy 10.1.2.3:3128 is set first; the test driver turns
# the proxy on (as the power button does), curl goes through the proxy that GSettings names to
# a local web server, then the driver is killed with SIGKILL and the guardian puts the user's
# proxy back.
#
#   scripts/check-system-proxy-gnome.sh [BUILD_DIR]     (default build/dev, after ./tavren test)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/dev}" && pwd)

if [ -z "${TAVREN_CHECK_INSIDE:-}" ]; then
    export TAVREN_CHECK_INSIDE=1
    exec unshare -n sh -c "ip link set lo up && exec xvfb-run -a dbus-run-session -- sh '$0' '$BUILD'"
fi

T=$(mktemp -d)
export HOME=$T/home XDG_CONFIG_HOME=$T/config XDG_DATA_HOME=$T/data XDG_RUNTIME_DIR=$T/run XDG_CACHE_HOME=$T/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$T/www"
chmod 700 "$XDG_RUNTIME_DIR"
export XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=dconf
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$T"
}
trap cleanup EXIT

/usr/libexec/dconf-service & pids="$pids $!"
sleep 0.5
gsettings set org.gnome.system.proxy.http host 10.1.2.3
gsettings set org.gnome.system.proxy.http port 3128
gsettings set org.gnome.system.proxy mode manual
proxy() { echo "$(gsettings get org.gnome.system.proxy mode) http $(gsettings get org.gnome.system.proxy.http host):$(gsettings get org.gnome.system.proxy.http port) https $(gsettings get org.gnome.system.proxy.https host):$(gsettings get org.gnome.system.proxy.https port)"; }
echo "user's own proxy:   $(proxy)"

# The stand-in core on the mixed port, routing everything directly.
cat >"$T/core.py" <<'PY'
import ctypes, os, sys, time
lib = ctypes.CDLL(sys.argv[1])
home = sys.argv[2]
os.makedirs(home, exist_ok=True)
config = os.path.join(home, "config.yaml")
with open(config, "w") as f:
    f.write("mixed-port: 7896\nmode: rule\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n")
for name in ("set_home_dir", "clash_init", "set_config"):
    getattr(lib, name).argtypes = [ctypes.c_char_p]
lib.set_home_dir(home.encode()); lib.clash_init(home.encode()); lib.set_config(config.encode())
print("core parse_options:", lib.parse_options(), flush=True)
while True:
    time.sleep(1)
PY
python3 "$T/core.py" "$BUILD/bin/data/libclash.so" "$T/clash" & pids="$pids $!"
echo "hello through the system proxy" >"$T/www/hello.txt"
python3 -m http.server 18080 --bind 127.0.0.1 --directory "$T/www" >/dev/null 2>&1 & pids="$pids $!"
sleep 1.5

mkfifo "$T/in"
"$BUILD/tests/bin/sysproxy_driver" <"$T/in" >"$T/out" 2>&1 & driver=$!
exec 3>"$T/in"
echo "set http 127.0.0.1 7896" >&3
echo "set https 127.0.0.1 7896" >&3
sleep 1
echo "after set:          $(proxy)"
host=$(gsettings get org.gnome.system.proxy.http host | tr -d "'")
port=$(gsettings get org.gnome.system.proxy.http port)
echo "curl via the system proxy: $(curl -s --max-time 5 -x "http://$host:$port" http://127.0.0.1:18080/hello.txt)"

start=$(date +%s%N)
kill -9 "$driver"
while [ "$(gsettings get org.gnome.system.proxy.http host)" != "'10.1.2.3'" ]; do
    [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 10000 ] && break
    sleep 0.02
done
echo "after kill -9 ($(( ($(date +%s%N) - start) / 1000000 )) ms): $(proxy)"
[ "$(gsettings get org.gnome.system.proxy.http host)" = "'10.1.2.3'" ]
