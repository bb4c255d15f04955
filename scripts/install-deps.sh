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

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
