#!/usr/bin/env bash
# Regenerates fragmented.img.xz beside this script (needs root, ntfs-3g over FUSE, python3, xz).
# The volume (16 MiB, 1,024-byte clusters, 1,024-byte records) has:
# - /extents.bin, written into single free clusters left between /cells files on an otherwise
#   full volume: its runs do not fit one record, so its $DATA continues in extension records
#   named by its $ATTRIBUTE_LIST;
# - an $MFT in more than one run: the clusters after it are taken by /fill-b.bin when /many
#   grows it into the space /fill-a.bin left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'mountpoint -q "$work/mnt" && fusermount -u "$work/mnt"; rm -rf "$work"' EXIT
img=$work/fragmented.img
truncate -s 16M "$img"
mkntfs -F -Q -q -c 1024 -L FRAG "$img" >/dev/null 2>&1
mkdir "$work/mnt"
ntfs-3g -o noatime "$img" "$work/mnt"
python3 - "$work/mnt" <<'PY'
import errno, os, sys
m = sys.argv[1]

def write(path, data):
    with open(os.path.join(m, path), "wb") as f:
        f.write(data)

os.mkdir(os.path.join(m, "cells"))
for i in range(600):
    write("cells/c%04d.bin" % i, (b"cell %04d|" % i) * 100)
write("fill-a.bin", b"a" * (1 << 20))
fd = os.open(os.path.join(m, "fill-b.bin"), os.O_WRONLY | os.O_CREAT, 0o644)
try:
    while True:
        os.write(fd, b"b" * 65536)
except OSError as e:
    if e.errno != errno.ENOSPC:
        raise
try:
    while True:
        os.write(fd, b"b" * 1024)
except OSError as e:
    if e.errno != errno.ENOSPC:
        raise
os.close(fd)
for i in range(1, 600, 2):
    os.remove(os.path.join(m, "cells/c%04d.bin" % i))
with open(os.path.join(m, "extents.bin"), "wb") as f:
    for i in range(280):
        f.write(((b"extents.bin cluster %06d|" % i) * 64)[:1024])
        f.flush()
        os.fsync(f.fileno())
os.remove(os.path.join(m, "fill-a.bin"))
os.mkdir(os.path.join(m, "many"))
for i in range(700):
    write("many/f%04d.txt" % i, b"file %04d\n" % i)
PY
sync
fusermount -u "$work/mnt"
ntfsinfo -i 0 -v "$img" | awk '/\$DATA/{d=1} d&&/Runlist/{p=1} p{print} /BITMAP/{exit}'
ntfsinfo -F /extents.bin -v "$img" | grep -c 'Dumping attribute \$DATA'
xz -9e -c "$img" > "$here/fragmented.img.xz"
ls -la "$here/fragmented.img.xz"
