#!/bin/sh
# Installs the Debian packages the project needs. Runs apt-get only when
# something is missing, so repeated builds stay fast and offline.
set -eu

PACKAGES="
build-essential cmake pkg-config
libboost-dev libboost-filesystem-dev
nlohmann-json3-dev libgtest-dev libgmock-dev libserialport-dev
tcl8.6-dev tk8.6-dev xvfb xdotool x11-utils imagemagick
avrdude gcc-avr avr-libc libsimavr-dev arduino-core-avr
socat clang clang-format clang-tidy libclang-rt-14-dev procps
libsystemd-dev dbus-daemon lintian
chromium
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

echo "Installing:$missing" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
