#!/bin/sh
# Builds the Debian package of the build tree given as $1 into a scratch
# directory and checks what Debian wants of its documentation (a
# machine-readable copyright file, a changelog compressed with gzip -9n, the
# README and a manual page for each program), the autostart entry that
# starts the launcher minimised at login and nothing once it is removed,
# and what lintian says of the whole.
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() {
    echo "check_package: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$out"/quorvane_*.deb)
dpkg-deb -c "$deb" >"$out/contents"
for path in usr/bin/quorvane usr/bin/quorvane_gui \
    usr/share/doc/quorvane/copyright usr/share/doc/quorvane/changelog.gz \
    usr/share/doc/quorvane/README.md.gz \
    usr/share/man/man1/quorvane.1.gz usr/share/man/man1/quorvane_gui.1.gz \
    etc/xdg/autostart/quorvane_gui.desktop; do
    grep -q " \./$path\$" "$out/contents" || fail "$path is not in the package"
done

mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
doc=$out/root/usr/share/doc/quorvane

head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
grep -q '^Files: \*$' "$doc/copyright" || fail "copyright has no paragraph for all files"

# gzip -9n: no file name and no time stamp in the header (flags 0, mtime 0),
# best compression (extra flags 2).
header=$(od -An -tu1 -N10 "$doc/changelog.gz" | tr -s ' ' | sed 's/^ //')
case $header in
"31 139 8 0 0 0 0 0 2 "*) ;;
*) fail "changelog.gz was not made with gzip -9n (header: $header)" ;;
esac
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$doc/changelog.gz" | head -n 1 |
    grep -qx "quorvane ($version) unstable; urgency=medium" ||
    fail "the changelog's first entry is not for version $version"
gzip -dc "$doc/changelog.gz" | grep -Eq '^ -- .+ <[^>]+@[^>]+>  [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} ' ||
    fail "the changelog entry has no maintainer line"
autostart=$out/root/etc/xdg/autostart/quorvane_gui.desktop
grep -qx 'Exec=quorvane_gui --minimized' "$autostart" ||
    fail "the autostart entry does not start the launcher minimised"
# A removed package leaves the conffile behind: without TryExec the desktop
# would start a missing program at every login.
for entry in "$autostart" "$out/root/usr/share/applications/quorvane_gui.desktop"; do
    grep -qx 'TryExec=quorvane_gui' "$entry" || fail "$entry has no TryExec"
done
for page in quorvane quorvane_gui; do
    man -l "$out/root/usr/share/man/man1/$page.1.gz" 2>"$out/man.err" | grep -q "$page" ||
        fail "the manual page of $page does not read"
    [ -s "$out/man.err" ] && { cat "$out/man.err" >&2; fail "the manual page of $page has faults"; }
done
# A user switches it off with a copy of their own; dpkg keeps an
# administrator's change to it.
mkdir "$out/control"
dpkg-deb -e "$deb" "$out/control"
grep -qx /etc/xdg/autostart/quorvane_gui.desktop "$out/control/conffiles" ||
    fail "the autostart entry is not a conffile"
# Errors and warnings; the informational tags are left to the maintainer.
lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log" >&2; fail "lintian complains"; }
echo "check_package: $(basename "$deb") carries its documentation, manual pages and autostart entry; lintian is content"
