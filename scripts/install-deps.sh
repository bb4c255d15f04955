#!/bin/sh
# Installs every Debian 12 package the build, the tests and the run need. Safe to run again:
# it only calls apt-get when something is missing.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config git ccache
qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev
qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-window
qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
qml6-module-qtqml-models qml6-module-qtquick-shapes qml6-module-qttest
qt6-qpa-plugins libqt6svg6
qcoro-qt6-dev
libyaml-cpp-dev nlohmann-json3-dev libssl-dev libasio-dev libcpp-httplib-dev libsecret-1-dev
xvfb xauth x11-apps imagemagick fonts-noto-cjk dbus curl
gnome-keyring gcc-mingw-w64-x86-64 wine64
libglib2.0-dev gsettings-desktop-schemas dconf-service dconf-gsettings-backend
clang libclang-rt-14-dev
qt6-webengine-dev qml6-module-qtwebengine qml6-module-qtwebchannel
tzdata
at-spi2-core
python3-pyatspi
python3-gi
libglib2.0-bin
"
# The Windows host is C++: the cross compiler with posix threads builds it and its tests.
PACKAGES="$PACKAGES g++-mingw-w64-x86-64-posix"
# The .deb: CPack finds its library dependencies with dpkg-shlibdeps and looks at files with file.
PACKAGES="$PACKAGES dpkg-dev"
PACKAGES="$PACKAGES file"
# The package test checks the .deb with lintian,
PACKAGES="$PACKAGES lintian"
# the desktop entry with desktop-file-validate,
PACKAGES="$PACKAGES desktop-file-utils"
# and the AppStream metadata with appstreamcli.
PACKAGES="$PACKAGES appstream"
# It finds the started client's window with xwininfo.
PACKAGES="$PACKAGES x11-utils"
# The keyboard-only end-to-end test types into the client's window as X key events.
PACKAGES="$PACKAGES xdotool"
# The core's country database is made at build time from Debian's country data, read with libGeoIP.
PACKAGES="$PACKAGES geoip-database libgeoip-dev"
# Independent servers for the core's protocols, run on loopback by the demo and the tests:
# Shadowsocks (ss-server),
PACKAGES="$PACKAGES shadowsocks-libev"
# Trojan,
PACKAGES="$PACKAGES trojan"
# and VMess / VLESS (v2ray 4.34).
PACKAGES="$PACKAGES v2ray"

# Debian's shadowsocks-libev and v2ray packages enable a system service of their own; on a
# developer's machine that would be a proxy listening for good. Turned off whenever systemd runs
# this machine (PID 1) and the unit exists; a container without systemd starts none.
disable_proxy_services() {
    [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] || return 0
    command -v systemctl >/dev/null 2>&1 || return 0
    for unit in shadowsocks-libev.service v2ray.service; do
        # Only units that exist and are still enabled or running: nothing to do on a second run.
        systemctl cat "$unit" >/dev/null 2>&1 || continue
        if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
            echo "turning off the system service $unit (installed with its package)"
            $SUDO systemctl disable --now "$unit"
        fi
    done
}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
disable_proxy_services
