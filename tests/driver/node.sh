#!/usr/bin/env bash
# Runs PROGRAM on a node of the test's own: in a private mount namespace,
# tmpfs over /sys/module, /sys/bus/pci/devices, /proc/driver and /dev holds
# only what the options describe (and /dev/null, /dev/full), so that the
# program sees that node's kernel modules, GPUs and device files, whatever
# this machine has.
#
#   node.sh [OPTION]... -- PROGRAM [ARG...]
#   node.sh --lay-out DIR [OPTION]...
#   node.sh --from DIR [--etc-tensum PATH] [--user] -- PROGRAM [ARG...]
#
# --lay-out writes the node's files into DIR instead (adding to what DIR
# holds), for nodes that live longer than one program (a Slurm cluster's),
# and --from runs PROGRAM on
# such a node: DIR's folders are bind-mounted, so that what is changed in DIR
# shows on the node at once, and /etc/tensum is PATH on the node.
#
#   --module VERSION     the nvidia module is loaded: /sys/module/nvidia/version
#   --module-dir         the nvidia module is loaded, with no version file
#   --proc-version LINE  /proc/driver/nvidia/version (the module is loaded)
#   --uvm                the nvidia_uvm module is loaded
#   --pci BUS:VENDOR:CLASS[:DRIVER]
#                        a PCI device, bound to DRIVER where given
#   --gpu BUS:MINOR[:no-uuid|long-model]
#                        the module lists a GPU of device minor MINOR, whose
#                        UUID is GPU-00000000-0000-4000-8000-00000000000MINOR
#                        (its information file gives none with no-uuid, and
#                        a model name of 300 characters with long-model)
#   --gone BUS           the PCI device's config space reads all 0xff
#   --answers BUS        the PCI device's config space reads NVIDIA's vendor id
#   --no-gpus            the module lists no GPU (/proc/driver/nvidia/gpus is empty)
#   --dev NAME:MINOR[:MODE[:OWNER:GROUP[:MAJOR]]]
#                        /dev/NAME, the NVIDIA device 195:MINOR (mode 0666,
#                        root's), or of MODE, OWNER:GROUP and major MAJOR
#   --nvswitch N         N NVSwitches in /proc/driver/nvidia-nvswitch/devices
#   --file PATH:KIND     a hostile PATH: big (1 MiB), escapes (a newline and
#                        terminal escapes), binary, unreadable (mode 000), loop
#                        (a symbolic link to itself), fifo (a FIFO)
#   --hostile-pci        an NVIDIA GPU on the PCI bus whose name holds a newline
#                        and terminal escapes
#   --kmsg FILE[:MODE]   /dev/kmsg is a copy of FILE, a made-up kernel log in
#                        its record format (of MODE, 0644 where not given)
#   --operator-driver LIB
#                        NVIDIA's GPU operator installed a driver, LIB, under
#                        /run/nvidia/driver (usr/lib64/libcuda.so.1), on a
#                        /run of the node's own
#   --empty-dev          /dev holds nothing at all (else /dev/null, full,
#                        zero, random and urandom)
#   --user               PROGRAM runs as user and group 65534, not root (the
#                        folders above it and LD_LIBRARY_PATH's that this
#                        user may not enter are laid open on the node)
#   --needs PATH         with --user, PROGRAM needs PATH too (a cross build's
#                        emulator and sysroot): the folders down to it are
#                        laid open as well
#
# Needs root, for the mount namespace and mknod; exits 77 elsewhere. Its own
# failures exit 2, which no tensum test takes for tensum's.
set -uo pipefail
die() {
  echo "node.sh: $*" >&2
  exit 2
}
if [ "${1:-}" = --lay-out ]; then
  root=$2 inside=no
  shift 2
  mkdir -p "$root/sys/module" "$root/sys/bus/pci/devices" "$root/proc/driver" || die "cannot make $root"
  touch "$root/devices"
elif [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a node of the test's own takes root (a mount namespace and mknod)"
    exit 77
  fi
  unshare -m true 2>/dev/null || { echo "SKIP: this machine does not let root make a mount namespace"; exit 77; }
  exec unshare -m --propagation private "$0" --inside "$@"
else
  shift
  root='' inside=yes
fi

user=no empty_dev=no devices=() needed=() from='' etc_tensum='' kmsg='' operator_driver=''
if [ "$inside" = yes ] && [ "${1:-}" = --from ]; then
  from=$2
  shift 2
  for dir in sys/module sys/bus/pci/devices proc/driver; do
    mount --bind "$from/$dir" "/$dir" || die "cannot bind $from/$dir to /$dir"
  done
  mapfile -t devices <"$from/devices"
elif [ "$inside" = yes ]; then
  # /dev last, once the files are made.
  for dir in /sys/module /sys/bus/pci/devices /proc/driver; do
    mount -t tmpfs -o mode=755 tensum-node "$dir" || die "cannot mount a tmpfs on $dir"
  done
fi
while [ $# -gt 0 ]; do
  case $1 in
  --module) mkdir -p "$root/sys/module/nvidia" && printf '%s\n' "$2" >"$root/sys/module/nvidia/version"; shift ;;
  --module-dir) mkdir -p "$root/sys/module/nvidia" ;;
  --proc-version)
    mkdir -p "$root/sys/module/nvidia" "$root/proc/driver/nvidia" && printf '%s\n' "$2" >"$root/proc/driver/nvidia/version"
    shift ;;
  --uvm) mkdir -p "$root/sys/module/nvidia_uvm" ;;
  --pci)
    IFS=: read -r domain bus slot vendor class driver <<<"$2"
    device=$root/sys/bus/pci/devices/$domain:$bus:$slot
    mkdir -p "$device"
    echo "$vendor" >"$device/vendor" && echo "$class" >"$device/class"
    [ -z "$driver" ] || ln -s "../../../bus/pci/drivers/$driver" "$device/driver"
    shift ;;
  --gpu)
    IFS=: read -r domain bus slot minor flag <<<"$2"
    mkdir -p "$root/proc/driver/nvidia/gpus/$domain:$bus:$slot"
    uuid=$(printf 'GPU-00000000-0000-4000-8000-%012d' "$minor") model='NVIDIA Stand-in'
    [ "$flag" != no-uuid ] || uuid=
    [ "$flag" != long-model ] || model="NVIDIA Stand-in $(printf '%0284d' 0)"
    printf 'Model: \t\t %s\nGPU UUID: \t %s\nDevice Minor: \t %s\n' \
      "$model" "$uuid" "$minor" >"$root/proc/driver/nvidia/gpus/$domain:$bus:$slot/information"
    shift ;;
  --dev) devices+=("$2"); shift ;;
  --gone) printf '\377\377\377\377' >"$root/sys/bus/pci/devices/$2/config"; shift ;;
  --answers) printf '\336\020\265\040' >"$root/sys/bus/pci/devices/$2/config"; shift ;;
  --no-gpus) mkdir -p "$root/proc/driver/nvidia/gpus" ;;
  --nvswitch)
    for i in $(seq "$2"); do mkdir -p "$root/proc/driver/nvidia-nvswitch/devices/0000:0$i:00.0"; done
    shift ;;
  --file)
    path=$root${2%:*} kind=${2##*:}
    mkdir -p "$(dirname "$path")"
    case $kind in
    big) head -c 1048576 /dev/zero | tr '\0' 5 >"$path" ;;
    escapes) printf 'NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14\n\033[2J\033]0;owned\a  \r' >"$path" ;;
    binary) head -c 4096 /dev/urandom >"$path" ;;
    unreadable) echo 550.54.14 >"$path" && chmod 000 "$path" ;;
    loop) ln -s "$(basename "$path")" "$path" ;;
    fifo) mkfifo "$path" ;;
    *) die "unknown kind of file $kind" ;;
    esac
    shift ;;
  --hostile-pci)
    device=$root/sys/bus/pci/devices/$'0000:01:00.0\n\033[2J'
    mkdir -p "$device" && echo 0x10de >"$device/vendor" && echo 0x030000 >"$device/class" ;;
  --kmsg) kmsg=$2; shift ;;
  --operator-driver) operator_driver=$2; shift ;;
  --empty-dev) empty_dev=yes ;;
  --etc-tensum) etc_tensum=$2; shift ;;
  --user) user=yes ;;
  --needs) needed+=("$2"); shift ;;
  --) shift; break ;;
  *) die "unknown option $1" ;;
  esac
  shift
done
if [ "$inside" = no ]; then
  [ ${#devices[@]} -eq 0 ] || printf '%s\n' "${devices[@]}" >>"$root/devices"
  exit 0
fi
[ $# -gt 0 ] || die "no program given"
mount -t tmpfs -o mode=755 tensum-node /dev || die "cannot mount a tmpfs on /dev"
for device in "${devices[@]}"; do
  [ -n "$device" ] || continue
  IFS=: read -r name minor mode owner group major <<<"$device"
  mknod -m "${mode:-666}" "/dev/$name" c "${major:-195}" "$minor" || die "cannot make /dev/$name"
  [ -z "$owner" ] || chown "$owner:$group" "/dev/$name" || die "cannot give /dev/$name to $owner:$group"
done
if [ -n "$kmsg" ]; then
  IFS=: read -r kmsg_file kmsg_mode <<<"$kmsg"
  { cp "$kmsg_file" /dev/kmsg && chmod "${kmsg_mode:-644}" /dev/kmsg; } || die "cannot lay out /dev/kmsg"
fi
if [ -n "$operator_driver" ]; then
  if ! { mount -t tmpfs -o mode=755 tensum-run /run && mkdir -p /run/nvidia/driver/usr/lib64 &&
    cp "$operator_driver" /run/nvidia/driver/usr/lib64/libcuda.so.1; }; then
    die "cannot lay out the GPU operator's driver root"
  fi
fi
if [ "$empty_dev" = no ]; then
  for device in null:3 full:7 zero:5 random:8 urandom:9; do
    mknod -m 666 "/dev/${device%:*}" c 1 "${device#*:}" || die "cannot make /dev/${device%:*}"
  done
fi
# /etc as it is, but for /etc/tensum: an overlay whose upper layer, on a
# tmpfs of the node's own, holds only that.
if [ -n "$etc_tensum" ]; then
  if ! { mkdir -p /dev/.etc && mount -t tmpfs -o mode=700 tensum-etc /dev/.etc &&
    mkdir /dev/.etc/upper /dev/.etc/work && ln -s "$etc_tensum" /dev/.etc/upper/tensum &&
    mount -t overlay tensum-etc -o lowerdir=/etc,upperdir=/dev/.etc/upper,workdir=/dev/.etc/work /etc; }; then
    die "cannot lay /etc/tensum over /etc"
  fi
fi
# A build tree in a folder that user 65534 may not enter (a home of mode
# 0700, a mktemp -d folder, /root): each such folder above the program and
# its libraries is laid open on this node alone, as an overlay whose upper
# layer, on a tmpfs of the node's own, is a folder of mode 0755. Nothing of
# the host's changes.
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}
open_for_user() {
  local dir='' part n=0
  local -a parts
  IFS=/ read -r -a parts <<<"${1#/}"
  for part in "${parts[@]}"; do
    dir=$dir/$part
    [ -d "$dir" ] || return 0
    as_user test -x "$dir" && continue
    n=$((n + 1))
    if ! { mkdir -p "/dev/.open/$n/upper" "/dev/.open/$n/work" && chmod 755 "/dev/.open/$n/upper" &&
      mount -t overlay tensum-open -o "lowerdir=$dir,upperdir=/dev/.open/$n/upper,workdir=/dev/.open/$n/work" "$dir"; }; then
      die "cannot lay $dir open for user 65534"
    fi
  done
}
if [ "$user" = yes ]; then
  if ! { mkdir -p /dev/.open && mount -t tmpfs -o mode=700 tensum-open /dev/.open; }; then
    die "cannot mount a tmpfs on /dev/.open"
  fi
  IFS=: read -r -a library_path <<<"${LD_LIBRARY_PATH:-}"
  for path in "$(dirname "$(realpath "$1" 2>/dev/null || echo "$1")")" "${library_path[@]}" "${needed[@]}"; do
    [ -z "$path" ] || open_for_user "$(realpath -m "$path")"
  done
  exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
fi
exec "$@"
