#!/bin/sh
# Prepares the real-kernel test rig: installs the Debian packages it needs
# (only what is missing), then downloads Debian's kernel and udev packages,
# unpacks them and builds a small initramfs into a cache directory. The
# Makefile keeps that directory outside the checkout, named after this
# script's content, so every clone on the machine shares it and a changed
# script builds afresh. A finished directory holds the stamp file `ready`.
#
#   sh scripts/setup_rig.sh RIG_DIR
#
# Afterwards RIG_DIR holds vmlinuz, initrd.gz (busybox and the modules the
# rig needs; its init mounts the host's / read-only over 9p and hands over
# to the script the rig names) and udev/ (Debian's udev, unpacked).
set -eu

RIG=${1:?usage: setup_rig.sh RIG_DIR}
case ${QUORVANE_SKIP_KERNEL_RIG:-0} in
0 | "") ;;
*)
    echo "setup_rig: QUORVANE_SKIP_KERNEL_RIG is set: nothing to do" >&2
    exit 0
    ;;
esac
mkdir -p "$RIG"
RIG=$(cd "$RIG" && pwd)
exec 9>"$RIG/.lock"
flock 9
[ -f "$RIG/ready" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
log() { echo "setup_rig: $*" >&2; }

# udev's own libraries come with it on a full system; a container may lack them.
PACKAGES="qemu-system-x86 busybox-static dpkg libkmod2 libacl1 libblkid1 libcap2 libselinux1"
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null |
    awk '$NF == "installed" { print $1 }')
missing=""
for p in $PACKAGES; do
    echo "$installed" | grep -qx "$p" || missing="$missing $p"
done
updated=""
if [ -n "$missing" ]; then
    log "installing:$missing"
    $SUDO apt-get update -qq
    updated=1
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# The exact kernel package the meta-package stands for: the cloud kernel has
# no USB serial drivers, so it is the full one.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
KERNEL=$(kernel_package)
if [ -z "$KERNEL" ] && [ -z "$updated" ]; then
    $SUDO apt-get update -qq
    KERNEL=$(kernel_package)
fi
[ -n "$KERNEL" ] || { log "apt knows no package linux-image-amd64 depends on"; exit 1; }

WORK=$RIG/work
rm -rf "$WORK"
mkdir -p "$WORK/debs"
log "downloading $KERNEL and udev"
(cd "$WORK/debs" && apt-get download -q "$KERNEL" udev)
dpkg-deb -x "$WORK/debs/$KERNEL"_*.deb "$WORK/kernel"
dpkg-deb -x "$WORK/debs"/udev_*.deb "$WORK/udev"

VERSION=$(ls "$WORK/kernel/lib/modules")
MODULES=$WORK/kernel/lib/modules/$VERSION/kernel
INITRD=$WORK/initrd
mkdir -p "$INITRD/bin" "$INITRD/modules"
cp /bin/busybox "$INITRD/bin/busybox"

# In load order, each after the ones it depends on.
for m in \
    drivers/usb/common/usb-common drivers/usb/core/usbcore \
    drivers/usb/host/xhci-hcd drivers/usb/host/xhci-pci \
    drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio drivers/usb/class/cdc-acm \
    drivers/usb/usbip/usbip-core drivers/usb/usbip/vhci-hcd \
    drivers/virtio/virtio_ring drivers/virtio/virtio \
    drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev \
    drivers/virtio/virtio_pci drivers/char/virtio_console \
    fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p; do
    name=$(basename "$m")
    for f in "$MODULES/$m.ko" "$MODULES/$m.ko.xz"; do
        [ -f "$f" ] && cp "$f" "$INITRD/modules/" && echo "$(basename "$f")" >>"$INITRD/modules/order"
    done
    grep -q "^$name\.ko" "$INITRD/modules/order" || { log "module $m missing in $KERNEL"; exit 1; }
done

cat >"$INITRD/init" <<'EOF'
#!/bin/busybox sh
# Loads the rig's modules, mounts the host's / read-only (9p tag "host") and
# the rig's run directory (tag "rig"), and hands over to /run/rig/start in a
# chroot into the host's files.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /host
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The agent and the relay meet on the loopback interface.
ip link set lo up
while read -r m; do
    case $m in
    *.xz) xz -dc "/modules/$m" >/tmp.ko && insmod /tmp.ko && rm /tmp.ko ;;
    *) insmod "/modules/$m" ;;
    esac || echo "rig-init: insmod $m failed"
done </modules/order
opts=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$opts,ro,multidevs=remap" host /host || echo "rig-init: no host share"
# The guest's /tmp is its own; the project's trees under the host's /tmp
# (rig.keep=, colon-separated) are shown again, read-only, where they were.
mkdir -p /hosttmp
mount --bind /host/tmp /hosttmp
mount -t tmpfs -o mode=1777 tmpfs /host/tmp
for word in $(cat /proc/cmdline); do
    case $word in rig.keep=*) keep=${word#rig.keep=} ;; esac
done
old_ifs=$IFS
IFS=:
for dir in $keep; do
    case $dir in
    /tmp/*) mkdir -p "/host$dir" && mount --bind "/hosttmp${dir#/tmp}" "/host$dir" ||
        echo "rig-init: cannot show $dir" ;;
    esac
done
IFS=$old_ifs
mount -t tmpfs -o mode=755 tmpfs /host/run
mkdir -p /host/run/rig
mount -t 9p -o "$opts" rig /host/run/rig || echo "rig-init: no rig share"
mount --move /dev /host/dev
mount --move /proc /host/proc
mount --move /sys /host/sys
exec chroot /host /bin/sh /run/rig/start
EOF
chmod +x "$INITRD/init"
(cd "$INITRD" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -9 >"$WORK/initrd.gz"

rm -rf "$RIG/udev" "$RIG/vmlinuz" "$RIG/initrd.gz"
mv "$WORK/udev" "$RIG/udev"
mv "$WORK/kernel/boot/vmlinuz-$VERSION" "$RIG/vmlinuz"
mv "$WORK/initrd.gz" "$RIG/initrd.gz"
echo "$KERNEL" >"$RIG/kernel"
rm -rf "$WORK"
touch "$RIG/ready"
log "ready in $RIG ($KERNEL)"
