#!/bin/sh
# Runs one Windows program under Wine in a prefix of its own, for the tests.
#
#   wine_run.sh [--dir DIR | --prefix PREFIX] [--timeout SECONDS] [--com N=/dev/pts/M]...
#               [--preload LIB] [--install SETUP.exe] [--put FILE=WINDOWS_PATH]...
#               [--wait-all SECONDS] [--keep] [--] PROGRAM.exe [ARGS...]
#
# - a fresh WINEPREFIX is made under DIR (default ./wine-prefixes) and
#   removed afterwards unless --keep is given;
# - --prefix names the WINEPREFIX itself instead: made if it does not exist
#   yet, never removed, so that several runs can share one prefix;
# - --com maps a device (a pseudo-terminal) to COMN through Wine's port
#   table, so the program both opens it and finds it in the port listing;
# - --install runs a Windows installer silently (/S) in the prefix first;
# - --put copies FILE into the prefix (after any install) at WINDOWS_PATH,
#   in which cmd expands variables (%LOCALAPPDATA%\...);
# - --wait-all gives the program's own background processes (an uninstaller
#   that goes on from a copy of itself) up to SECONDS to end after the
#   program has ended, before the prefix is stopped;
# - --preload names the library that answers modem-line requests on ptys
#   (modem_lines_preload), needed for serial I/O on a pty;
# - the program ends after --timeout seconds (default 60): exit status 124;
# - the prefix's wineserver is always stopped, so nothing outlives the run.
#
# The program's standard output and error are collected in files and copied
# to this script's own once Wine is stopped: Wine's background processes
# inherit the descriptors they start with, and a reader of a pipe they hold
# would never see its end.
set -eu

dir=./wine-prefixes
timeout=60
preload=""
keep=""
ports=""
installer=""
prefix=""
puts=""
wait_all=""
while [ $# -gt 0 ]; do
    case $1 in
        --dir) dir=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --com) ports="$ports $2"; shift 2 ;;
        --preload) preload=$2; shift 2 ;;
        --install) installer=$2; shift 2 ;;
        --prefix) prefix=$2; shift 2 ;;
        --put) puts="$puts $2"; shift 2 ;;
        --wait-all) wait_all=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --) shift; break ;;
        -*) echo "wine_run: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "wine_run: no program given" >&2; exit 2; }

# Descriptors the caller left open (a test runner's log or pipes) would be
# held by Wine's background processes.
exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-

if [ -n "$prefix" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$(cd "$prefix" && pwd)
    keep=1
else
    mkdir -p "$dir"
    WINEPREFIX=$(mktemp -d "$(cd "$dir" && pwd)/prefix.XXXXXX")
fi
export WINEPREFIX
# No debug chatter, no offer to install Mono or Gecko, no window of Wine's own.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Named after this run: two runs may share a prefix at the same time.
out=$WINEPREFIX.$$.stdout
err=$WINEPREFIX.$$.stderr

child=""
# shellcheck disable=SC2317  # runs from the trap
cleanup() {
    status=$?
    [ -n "$child" ] && kill "$child" 2>/dev/null
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    # A Wine process still starting when its server was killed can outlive
    # it; every process of this prefix carries the prefix in its environment.
    # One grep for all of them: NUL-separated entries, whole ones only.
    for environ in $(grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" = $$ ] && continue
        kill -9 "$pid" 2>/dev/null || true
    done
    [ -f "$out" ] && cat "$out"
    [ -f "$err" ] && cat "$err" >&2
    rm -f "$out" "$err"
    [ -n "$keep" ] || rm -rf "$WINEPREFIX"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A shared prefix is set up by its first run.
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 </dev/null

if [ -n "$installer" ]; then
    timeout -k 5 "$timeout" wine "$installer" /S >/dev/null 2>&1 </dev/null
fi

# Wine's output goes to files, never to a pipe: see above.
for item in $puts; do
    file=${item%%=*}
    where=$WINEPREFIX.where
    wine cmd /c echo "${item#*=}" >"$where" 2>/dev/null </dev/null
    winepath -u "$(tr -d '\r\n' <"$where")" >"$where.unix" 2>/dev/null </dev/null
    target=$(cat "$where.unix")
    rm -f "$where" "$where.unix"
    [ -n "$target" ] || { echo "wine_run: no place for $file" >&2; exit 2; }
    mkdir -p "$(dirname "$target")"
    cp "$file" "$target"
done

if [ -n "$ports" ]; then
    # The table lists the port; opening it goes through the link that Wine
    # makes from the table at its start. The link is made here as well, so
    # that an open does not depend on that start having read the table:
    # once, on a CI machine, a program found its mapped COM5 missing.
    for mapping in $ports; do
        wine reg add 'HKLM\Software\Wine\Ports' /v "COM${mapping%%=*}" /d "${mapping#*=}" /f \
            >/dev/null 2>&1 </dev/null
        ln -sfn "${mapping#*=}" "$WINEPREFIX/dosdevices/com${mapping%%=*}"
    done
    # The port table is read when Wine starts: wait for this instance to
    # end by itself (killing it could catch a service half started).
    wineserver -w
fi

# In the background, so that a signal to this script is handled at once
# (a shell runs its traps only between commands).
if [ -n "$preload" ]; then
    LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" \
        timeout -k 5 "$timeout" wine "$@" >"$out" 2>"$err" </dev/null &
else
    timeout -k 5 "$timeout" wine "$@" >"$out" 2>"$err" </dev/null &
fi
child=$!
set +e
wait "$child"
status=$?
set -e
child=""
if [ -n "$wait_all" ]; then
    # The server ends once the last process of the prefix has.
    timeout "$wait_all" wineserver -w 2>/dev/null || true
fi
exit "$status"
