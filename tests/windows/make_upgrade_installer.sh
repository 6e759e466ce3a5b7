#!/bin/sh
# Builds the installer of a later version for the upgrade tests: the same
# programs as the Windows build in $1, each with a marker appended (a
# Windows program ignores what follows its image), so that a test can tell
# whether an upgrade replaced the installed files.
#
#   make_upgrade_installer.sh WINDOWS_BUILD DEPS_PREFIX OUTFILE VERSION MARKER
set -eu
build=$1
deps=$2
out=$3
version=$4
marker=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/bin" "$tree/launcher" "$tree/share/quorvane"
cp "$build/bin/quorvane.exe" "$tree/bin/"
cp "$build/launcher/quorvane_gui.exe" "$tree/launcher/"
printf '%s' "$marker" >>"$tree/bin/quorvane.exe"
printf '%s' "$marker" >>"$tree/launcher/quorvane_gui.exe"
for dir in firmware assets console; do
    ln -s "$build/share/quorvane/$dir" "$tree/share/quorvane/$dir"
done
makensis -V2 "-XTarget amd64-unicode" -DVERSION="$version" -DBUILD="$tree" -DDEPS="$deps" \
    -DOUTFILE="$out" "$root/packaging/windows/quorvane.nsi" >/dev/null
