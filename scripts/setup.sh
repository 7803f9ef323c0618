#!/bin/sh
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is already installed it asks apt nothing.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
clang libclang-rt-dev
googletest libgtest-dev libgmock-dev libbenchmark-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsecret-1-dev libgdk-pixbuf-2.0-dev
libicu-dev nlohmann-json3-dev libxss-dev libx11-dev libxext-dev
webp-pixbuf-loader heif-gdk-pixbuf libavif-gdk-pixbuf
glib-networking
xvfb xauth x11-utils xdotool imagemagick openbox iproute2 mutter
dbus-daemon dbus-bin dbus-x11 libglib2.0-bin gnome-keyring gsettings-desktop-schemas
python3 python3-dbus python3-gi openssl ca-certificates util-linux
nodejs
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "setup: installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
