#!/bin/sh
# Failing media for the tests: a FAT32 volume with bad areas inside files and in its second FAT,
# served by nbdkit's ddrescue filter and exposed as a file by nbdfuse (reads of the bad areas
# fail with EIO through the kernel).
#   failing_media.sh make DIR    volume.img, bad.map (the filter's map) and bad.txt (pos size, bytes)
#   failing_media.sh make-folders DIR   the same files for a FAT32 volume with folders on bad
#                                areas, and truth.txt (the bad bytes of each folder and file)
#   failing_media.sh make-folders-disk DIR   the same volume as partition 1 of an MBR disk
#   failing_media.sh make-wide DIR   the same files for 64 MiB of random bytes with four bad
#                                areas of 2 to 4 MiB
#   failing_media.sh start DIR   serves DIR/volume.img as DIR/mnt/disk (waits at most 20 s);
#                                FAILING_MEDIA_OUTER: filters before the bad areas' (a log filter
#                                there sees the reads that fail)
#   failing_media.sh stop DIR    unmounts it and ends nbdkit
set -eu
cmd=$1
dir=$2
case "$cmd" in
make)
    mkdir -p "$dir"
    img="$dir/volume.img"
    rm -f "$img"
    truncate -s 64M "$img"
    mkfs.fat -F 32 -n FAILING "$img" >/dev/null
    head -c 3145728 /dev/urandom >"$dir/big.bin"
    head -c 2097152 /dev/urandom >"$dir/mid.bin"
    head -c 307200 /dev/urandom >"$dir/small.bin"
    head -c 40000 /dev/urandom >"$dir/clean1.bin"
    head -c 900000 /dev/urandom >"$dir/clean2.bin"
    for f in big mid small clean1 clean2; do mcopy -i "$img" "$dir/$f.bin" "::$f.bin"; done
    python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
img = open(d + "/volume.img", "rb").read()
def where(name):
    data = open(d + "/" + name, "rb").read(4096)
    off = img.find(data)
    assert off >= 0 and off % 512 == 0, name
    return off
reserved, = struct.unpack_from("<H", img, 14)
fat, = struct.unpack_from("<I", img, 36)
fat2 = (reserved + fat) * 512
bad = [
    (where("big.bin") + 1048576 + 4096, 65536),   # across a request's edge, inside a file
    (where("mid.bin") + 524288, 4096),
    (where("small.bin") + 100 * 512, 512),         # one sector
    (fat2 + 8 * 512, 16 * 512),                    # metadata: the second FAT
]
bad.sort()
size = len(img)
with open(d + "/bad.map", "w") as m:
    m.write("# bad areas\n0x0 +\n")
    pos = 0
    for p, n in bad:
        m.write("0x%x 0x%x +\n" % (pos, p - pos))
        m.write("0x%x 0x%x -\n" % (p, n))
        pos = p + n
    m.write("0x%x 0x%x +\n" % (pos, size - pos))
with open(d + "/bad.txt", "w") as t:
    for p, n in bad:
        t.write("%d %d\n" % (p, n))
PY
    ;;
make-folders)
    # Folders on bad areas: DEEP's directory runs over several clusters, its last one bad; the
    # data of most files of MANY is bad, its directory not; KEPT is clean. truth.txt: "folder|file path bytes", the
    # bytes of each record's own clusters (a folder's directory chain, a file's data) in bad areas.
    mkdir -p "$dir/src"
    img="$dir/volume.img"
    rm -f "$img"
    truncate -s 64M "$img"
    mkfs.fat -F 32 -n FOLDERS "$img" >/dev/null
    mmd -i "$img" ::DEEP ::MANY ::KEPT
    head -c 100000 /dev/urandom >"$dir/src/kept.bin"
    mcopy -i "$img" "$dir/src/kept.bin" ::KEPT/kept.bin
    i=0
    while [ $i -lt 40 ]; do
        head -c 700 /dev/urandom >"$dir/src/f$i"
        mcopy -i "$img" "$dir/src/f$i" "::DEEP/a file with a long name number $i.dat"
        i=$((i + 1))
    done
    i=0
    while [ $i -lt 30 ]; do
        head -c 3000 /dev/urandom >"$dir/src/m$i"
        mcopy -i "$img" "$dir/src/m$i" "::MANY/m$i.bin"
        i=$((i + 1))
    done
    python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
img = open(d + "/volume.img", "rb").read()
bps, = struct.unpack_from("<H", img, 11)
spc = img[13]
reserved, = struct.unpack_from("<H", img, 14)
nfats = img[16]
fatsz, = struct.unpack_from("<I", img, 36)
rootclus, = struct.unpack_from("<I", img, 44)
fat = reserved * bps
data = (reserved + nfats * fatsz) * bps
cb = spc * bps
def entry(c):
    return struct.unpack_from("<I", img, fat + 4 * c)[0] & 0x0FFFFFFF
def chain(c):
    out = []
    while 2 <= c < 0x0FFFFFF7 and c not in out:
        out.append(c)
        c = entry(c)
    return out
def at(c):
    return data + (c - 2) * cb
def entries(first):
    raw = b"".join(img[at(c):at(c) + cb] for c in chain(first))
    for o in range(0, len(raw), 32):
        e = raw[o:o + 32]
        if e[0] == 0:
            break
        if e[0] == 0xE5 or e[11] == 0x0F or e[0:1] == b".":
            continue
        yield e
def short(e):
    n = e[0:8].decode().rstrip()
    x = e[8:11].decode().rstrip()
    return n + ("." + x if x else "")
def cluster(e):
    return struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
root = {short(e): e for e in entries(rootclus)}
deep = chain(cluster(root["DEEP"]))
assert len(deep) >= 3, deep
many = [e for e in entries(cluster(root["MANY"]))]
many.sort(key=cluster)
# One sector in DEEP's last cluster; the data of MANY's 3rd to 27th files (by cluster), not
# the clusters of MANY's own directory among them.
own = set(chain(cluster(root["MANY"])))
bad = [(at(deep[-1]), bps)]
for e in many[2:27]:
    for c in chain(cluster(e)):
        if c in own:
            continue
        if bad[-1][0] + bad[-1][1] == at(c):
            bad[-1] = (bad[-1][0], bad[-1][1] + cb)
        else:
            bad.append((at(c), cb))
bad.sort()
def badbytes(ranges):
    n = 0
    for p, s in bad:
        for q, t in ranges:
            n += max(0, min(p + s, q + t) - max(p, q))
    return n
with open(d + "/truth.txt", "w") as t:
    for name in ("DEEP", "MANY", "KEPT"):
        c = cluster(root[name])
        t.write("folder /%s/ %d\n" % (name, badbytes([(at(x), cb) for x in chain(c)])))
    for name in ("DEEP", "MANY", "KEPT"):
        for e in entries(cluster(root[name])):
            size, = struct.unpack_from("<I", e, 28)
            runs = [(at(x), cb) for x in chain(cluster(e))]
            n = min(badbytes(runs), size)
            if n:
                t.write("file %s %d\n" % (name, n))
size = len(img)
with open(d + "/bad.map", "w") as m:
    m.write("# bad areas\n0x0 +\n")
    pos = 0
    for p, n in bad:
        m.write("0x%x 0x%x +\n0x%x 0x%x -\n" % (pos, p - pos, p, n))
        pos = p + n
    m.write("0x%x 0x%x +\n" % (pos, size - pos))
with open(d + "/bad.txt", "w") as t:
    for p, n in bad:
        t.write("%d %d\n" % (p, n))
PY
    ;;
make-folders-disk)
    # The same volume as partition 1 of an MBR disk, from 1 MiB on; the bad areas move with it.
    # Partition 2, 4 MiB of zeros after it, holds no volume.
    sh "$0" make-folders "$dir"
    python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
vol = open(d + "/volume.img", "rb").read()
shift = 1 << 20
open(d + "/volume.img", "wb").write(bytes(shift) + vol + bytes(4 << 20))
open(d + "/table.txt", "w").write("start=2048, size=%d, type=c\nstart=%d, size=8192, type=c\n"
                                  % (len(vol) // 512, 2048 + len(vol) // 512))
bad = [tuple(map(int, l.split())) for l in open(d + "/bad.txt") if l.strip()]
bad = [(p + shift, n) for p, n in bad]
size = shift + len(vol) + (4 << 20)
with open(d + "/bad.map", "w") as m:
    m.write("# bad areas\n0x0 +\n")
    pos = 0
    for p, n in bad:
        m.write("0x%x 0x%x +\n0x%x 0x%x -\n" % (pos, p - pos, p, n))
        pos = p + n
    m.write("0x%x 0x%x +\n" % (pos, size - pos))
with open(d + "/bad.txt", "w") as t:
    for p, n in bad:
        t.write("%d %d\n" % (p, n))
PY
    sfdisk -q "$dir/volume.img" <"$dir/table.txt" >/dev/null
    ;;
make-wide)
    mkdir -p "$dir"
    head -c 67108864 /dev/urandom >"$dir/volume.img"
    python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
bad = [(4 << 20, 2 << 20), ((13 << 20) + 300 * 512, 2 << 20), (30 << 20, 4 << 20), ((50 << 20) + 65536 + 512, 2 << 20)]
with open(d + "/bad.map", "w") as m:
    m.write("# bad areas\n0x0 +\n")
    pos = 0
    for p, n in bad:
        m.write("0x%x 0x%x +\n0x%x 0x%x -\n" % (pos, p - pos, p, n))
        pos = p + n
    m.write("0x%x 0x%x +\n" % (pos, (64 << 20) - pos))
with open(d + "/bad.txt", "w") as t:
    for p, n in bad:
        t.write("%d %d\n" % (p, n))
PY
    ;;
start)
    mkdir -p "$dir/mnt"
    extra=${FAILING_MEDIA_FILTERS:-}
    # shellcheck disable=SC2086
    outer=${FAILING_MEDIA_OUTER:-}
    # shellcheck disable=SC2086
    setsid nbdfuse -r "$dir/mnt/disk" --command nbdkit -s $outer --filter=ddrescue $extra file "$dir/volume.img" \
        ddrescue-mapfile="$dir/bad.map" ${FAILING_MEDIA_PARAMS:-} >"$dir/nbdfuse.log" 2>&1 &
    echo $! >"$dir/nbdfuse.pid"
    i=0
    while [ ! -e "$dir/mnt/disk" ]; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then
            echo "nbdfuse did not show $dir/mnt/disk within 20 s" >&2
            exit 1
        fi
        sleep 0.1
    done
    ;;
stop)
    fusermount3 -u "$dir/mnt" 2>/dev/null || fusermount -u "$dir/mnt" 2>/dev/null || umount -l "$dir/mnt" 2>/dev/null || true
    if [ -f "$dir/nbdfuse.pid" ]; then
        pid=$(cat "$dir/nbdfuse.pid")
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
            i=$((i + 1))
            sleep 0.1
        done
        kill "$pid" 2>/dev/null || true
        rm -f "$dir/nbdfuse.pid"
    fi
    ;;
esac
