# The emulated machine's side of the real-kernel rig, run as its init in a
# chroot into the host's files (read-only; /tmp and /run are its own).
# RIG_UDEV (Debian's udev, unpacked) and RIG_GUEST (the rig_guest helper)
# come from the environment the host wrote into /run/rig/start.
#
# It starts udev, so /dev/serial/by-id is real, the WebSocket relay and the
# CDC-ACM board, then serves the host's commands on the virtio port
# "rig.cmd": each line is "ID SHELL-TEXT"; the text runs with this file's
# functions, its output goes to /run/rig/out.ID and "done ID STATUS" comes back.
set -u
say() { echo "rig-guest: $*"; }

port_named() {
    for p in /sys/class/virtio-ports/*; do
        [ "$(cat "$p/name" 2>/dev/null)" = "$1" ] && echo "/dev/${p##*/}" && return 0
    done
    say "no virtio port named $1"
    return 1
}

mkdir -p /run/udev/rules.d /run/rig-case
for r in 50-udev-default.rules 60-serial.rules; do
    cp "$RIG_UDEV/lib/udev/rules.d/$r" /run/udev/rules.d/
done
# udevd is udevadm under another name, and refuses to run in a chroot unless told.
ln -s "$RIG_UDEV/bin/udevadm" /run/systemd-udevd
export SYSTEMD_IGNORE_CHROOT=1
/run/systemd-udevd --daemon || say "udevd did not start"
"$RIG_UDEV/bin/udevadm" trigger --action=add
"$RIG_UDEV/bin/udevadm" settle --timeout=60

"$RIG_GUEST" relay "$(port_named rig.ws)" 8765 >/run/rig/relay.log 2>&1 &
mkfifo /run/acm.ctl
"$RIG_GUEST" acm "$(port_named rig.acm)" "$(port_named rig.acmreset)" /run/acm.ctl \
    >/run/rig/acm.log 2>&1 &

# --- what commands may use -----------------------------------------------------

# Starts a program of the case in a session of its own, so that case_end
# finds whatever it starts: start NAME PROGRAM ARGS...
# Its output goes to /run/rig/NAME.out and NAME.err.
start() {
    name=$1
    shift
    setsid "$@" </dev/null >"/run/rig/$name.out" 2>"/run/rig/$name.err" &
    echo $! >"/run/rig-case/$name"
}

# The sessions' members that still run (zombies do not count). Builtins
# only: a program started per process would take seconds here.
members() {
    for st in /proc/[0-9]*/stat; do
        read -r line <"$st" 2>/dev/null || continue
        # pid (name) state ppid pgrp session ...; the name may hold spaces.
        set -- ${line##*) }
        [ "$1" = Z ] && continue
        session=$4
        pid=${st#/proc/}
        for s in $sessions; do
            [ "$session" = "$s" ] && echo "${pid%/stat}"
        done
    done
}

# Waits up to 5 s for the case's sessions to empty.
await_gone() {
    i=0
    while [ -n "$(members)" ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

# Ends every program the case started, with all they started: asked first,
# killed after 5 s. Prints "left: " and its /proc stat line for anything
# still there 5 s later (a killed process may still be closing its devices).
case_end() {
    sessions=$(cat /run/rig-case/* 2>/dev/null)
    rm -f /run/rig-case/*
    [ -z "$sessions" ] && return 0
    for s in $sessions; do kill -TERM "-$s" 2>/dev/null; done
    await_gone
    for s in $sessions; do kill -KILL "-$s" 2>/dev/null; done
    await_gone
    for p in $(members); do
        read -r line <"/proc/$p/stat" && echo "left: $line"
    done
    return 0
}

acm() { echo "$*" >/run/acm.ctl; }

# --- the command loop ------------------------------------------------------------

say "ready"
while :; do
    cmd_port=$(port_named rig.cmd) || exit 1
    exec 3<>"$cmd_port"
    echo "ready" >&3
    while IFS= read -r line <&3; do
        id=${line%% *}
        (eval "${line#* }") </dev/null >"/run/rig/out.$id" 2>&1 3>&-
        echo "done $id $?" >&3
    done
    # The host is not connected (yet, or any more): try again shortly.
    exec 3>&-
    sleep 0.2
done
