#!/bin/sh
# Prepares the Windows cross-build: installs the Debian packages it needs
# (only what is missing), then builds the Windows libraries and tools that
# Debian has no mingw build of (Tcl/Tk, avrdude, GoogleTest) from Debian's own
# source packages into a cache directory. Finished parts leave a stamp file,
# so a second run only checks the stamps. `make windows` keeps that directory
# outside the checkout, named after this script's content, so that every
# clone on the machine shares it and a changed script builds afresh.
#
#   sh scripts/setup_windows.sh [DEPS_DIR]     (default: build-windows/deps)
#
# Afterwards DEPS_DIR/prefix holds the Windows headers, import libraries,
# DLLs and script libraries of Tcl/Tk, avrdude.exe under bin/, and
# GoogleTest's static libraries with its CMake package files.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS=${1:-$ROOT/build-windows/deps}
mkdir -p "$DEPS"
DEPS=$(cd "$DEPS" && pwd)
# Two clones setting up the same shared directory at once take turns.
exec 9>"$DEPS/.lock"
flock 9
PREFIX=$DEPS/prefix
SRC=$DEPS/src
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-2}

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

log() { echo "setup_windows: $*" >&2; }

# --- Debian packages --------------------------------------------------------

PACKAGES="
cmake make pkg-config dpkg-dev xz-utils flex bison
gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
mingw-w64-x86-64-dev mingw-w64-tools libz-mingw-w64-dev
libboost-dev nlohmann-json3-dev googletest
wine wine64 nsis
"

# One query for all: the names not reported as installed.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null |
    awk '$NF == "installed" { print $1 }')
missing=""
for p in $PACKAGES; do
    echo "$installed" | grep -qx "$p" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    log "installing:$missing"
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# --- Source packages ----------------------------------------------------------

# apt-get with deb-src entries of its own, derived from the machine's apt
# configuration, so that the same mirrors serve the sources and /etc/apt
# stays as it is.
APT_DIR=$DEPS/apt
apt_private() {
    apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" \
        -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
        -o Dir::State::Lists="$APT_DIR/lists" \
        -o Dir::Cache="$APT_DIR/cache" \
        -o APT::Sandbox::User=root "$@"
}

# One-line entries: every "deb" line becomes a "deb-src" line.
deb_src_of_list() {
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$1"
}

# deb822 stanzas: those whose Types include "deb" get "Types: deb-src";
# the rest are dropped.
deb_src_of_sources() {
    awk '
        function flush() {
            if (keep) printf "%s\n", stanza
            stanza = ""; keep = 0
        }
        /^[[:space:]]*$/ { flush(); next }
        /^[[:space:]]*#/ { next }
        tolower($1) == "types:" {
            for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1
            stanza = stanza "Types: deb-src\n"
            next
        }
        { stanza = stanza $0 "\n" }
        END { flush() }
    ' "$1"
}

apt_sources_ready() {
    [ -n "${apt_updated:-}" ] && return 0
    log "deriving deb-src entries from the machine's apt sources"
    rm -rf "$APT_DIR"
    mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    : >"$APT_DIR/sources.list"
    if [ -f /etc/apt/sources.list ]; then
        deb_src_of_list /etc/apt/sources.list >>"$APT_DIR/sources.list"
    fi
    for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && deb_src_of_list "$f" >>"$APT_DIR/sources.list"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && deb_src_of_sources "$f" >"$APT_DIR/sources.list.d/$(basename "$f")"
    done
    # A source that publishes no sources only warns; the package that is
    # then not found is the error that counts.
    apt_private update -qq || log "apt-get update reported errors (carrying on)"
    apt_updated=1
}

# A source package whose Debian part is not served still has its upstream
# tarball, checked by apt against the signed index: unpack that, unpatched.
unpack_upstream() {
    pkg=$1
    dsc=$(ls "$SRC/$pkg"/*.dsc 2>/dev/null | head -n 1)
    orig=$(ls "$SRC/$pkg"/*.orig.tar.* 2>/dev/null | head -n 1)
    [ -n "$dsc" ] && [ -n "$orig" ] || return 1
    want=$(awk -v f="$(basename "$orig")" '/^Checksums-Sha256:/ { s = 1; next }
        /^[^ ]/ { s = 0 } s && $3 == f { print $1 }' "$dsc")
    if [ -z "$want" ] || [ "$(sha256sum "$orig" | cut -d' ' -f1)" != "$want" ]; then
        log "$(basename "$orig") does not match $(basename "$dsc")"
        return 1
    fi
    log "$pkg: Debian's patches are not available; using the upstream source unpatched"
    mkdir -p "$SRC/$pkg/upstream"
    tar -xf "$orig" -C "$SRC/$pkg/upstream"
}

# The one directory directly in $1.
only_dir() {
    find "$1" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Unpacks Debian's source of package $1 under $SRC once; its directory is
# then named in $SRC/$1.dir.
fetch_source() {
    pkg=$1
    if [ ! -f "$SRC/$pkg.dir" ]; then
        apt_sources_ready
        rm -rf "${SRC:?}/$pkg"
        mkdir -p "$SRC/$pkg"
        if (cd "$SRC/$pkg" && apt_private source -qq "$pkg" >&2); then
            only_dir "$SRC/$pkg" >"$SRC/$pkg.dir"
        elif unpack_upstream "$pkg"; then
            only_dir "$SRC/$pkg/upstream" >"$SRC/$pkg.dir"
        else
            log "no source for $pkg"
            return 1
        fi
    fi
}

# --- Builds -------------------------------------------------------------------

# Runs "$@" for the part named $1, once: a stamp marks it done, and the time
# it took is logged.
build_once() {
    part=$1
    shift
    [ -f "$DEPS/$part.stamp" ] && return 0
    started=$(date +%s)
    "$@"
    touch "$DEPS/$part.stamp"
    log "$part ready in $(($(date +%s) - started)) s"
}

build_tcl() {
    fetch_source tcl8.6
    dir=$(cat "$SRC/tcl8.6.dir")
    log "building Tcl from $(basename "$dir")"
    # Debian's source leaves out the bundled zlib; the mingw zlib package
    # provides headers and library under the cross prefix.
    rm -rf "$DEPS/build/tcl"
    mkdir -p "$DEPS/build/tcl"
    (
        cd "$DEPS/build/tcl"
        "$dir/win/configure" --host=$HOST --prefix="$PREFIX" --enable-64bit --enable-threads \
            CPPFLAGS="-I/usr/$HOST/include" LDFLAGS="-L/usr/$HOST/lib" >configure.log 2>&1
        make -j"$JOBS" >make.log 2>&1
        make install >install.log 2>&1
    ) || { log "Tcl build failed; see $DEPS/build/tcl/*.log"; return 1; }
}

# The Windows builds install no pkg-config files; the cross-build finds Tcl
# and Tk through these.
write_pc() {
    mkdir -p "$PREFIX/lib/pkgconfig"
    {
        echo "prefix=$PREFIX"
        echo 'libdir=${prefix}/lib'
        echo 'includedir=${prefix}/include'
        echo
        echo "Name: $1"
        echo "Description: $1 8.6 for Windows (mingw-w64)"
        echo "Version: 8.6"
        [ -n "$3" ] && echo "Requires: $3"
        echo "Libs: -L\${libdir} -l$2"
        echo 'Cflags: -I${includedir}'
    } >"$PREFIX/lib/pkgconfig/$(echo "$1" | tr '[:upper:]' '[:lower:]').pc"
}

build_tk() {
    fetch_source tk8.6
    dir=$(cat "$SRC/tk8.6.dir")
    log "building Tk from $(basename "$dir")"
    rm -rf "$DEPS/build/tk"
    mkdir -p "$DEPS/build/tk"
    (
        cd "$DEPS/build/tk"
        "$dir/win/configure" --host=$HOST --prefix="$PREFIX" --enable-64bit --enable-threads \
            --with-tcl="$DEPS/build/tcl" >configure.log 2>&1
        make -j"$JOBS" >make.log 2>&1
        make install >install.log 2>&1
    ) || { log "Tk build failed; see $DEPS/build/tk/*.log"; return 1; }
    write_pc Tcl tcl86 ""
    write_pc Tk tk86 tcl
}

# Without libusb, libftdi, hidapi and libelf (Debian has no mingw build of
# them): the serial programmers, which the boards use, are all there.
build_avrdude() {
    fetch_source avrdude
    dir=$(cat "$SRC/avrdude.dir")
    log "building avrdude from $(basename "$dir")"
    rm -rf "$DEPS/build/avrdude"
    mkdir -p "$DEPS/build/avrdude"
    (
        cd "$DEPS/build/avrdude"
        cmake -S "$dir" -B . -DCMAKE_SYSTEM_NAME=Windows \
            -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_RC_COMPILER=$HOST-windres \
            -DCMAKE_FIND_ROOT_PATH="/usr/$HOST" \
            -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
            -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
            -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
            -DCMAKE_EXE_LINKER_FLAGS=-static \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" >configure.log 2>&1
        cmake --build . -j "$JOBS" >make.log 2>&1
        cmake --install . >install.log 2>&1
    ) || { log "avrdude build failed; see $DEPS/build/avrdude/*.log"; return 1; }
}

# Debian has GoogleTest for mingw only as source (package googletest).
build_gtest() {
    log "building GoogleTest from /usr/src/googletest"
    rm -rf "$DEPS/build/googletest"
    mkdir -p "$DEPS/build/googletest"
    (
        cd "$DEPS/build/googletest"
        cmake -S /usr/src/googletest -B . -DCMAKE_SYSTEM_NAME=Windows \
            -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_CXX_COMPILER=$HOST-g++-posix \
            -DCMAKE_FIND_ROOT_PATH="/usr/$HOST" \
            -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
            -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
            -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
            -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_CXX_FLAGS=-w \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" >configure.log 2>&1
        cmake --build . -j "$JOBS" >make.log 2>&1
        cmake --install . >install.log 2>&1
    ) || { log "GoogleTest build failed; see $DEPS/build/googletest/*.log"; return 1; }
}

build_once tcl build_tcl
build_once tk build_tk
build_once avrdude build_avrdude
build_once googletest build_gtest
log "Windows dependencies ready in $PREFIX"
