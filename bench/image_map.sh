#!/bin/sh
# Imaging with a map beside dd and ddrescue, in the same run.
#   bench/image_map.sh [BUILD] [DIR] [GiB]
# 1. A healthy image of GiB (4 by default) copied by dd bs=1M, ddrescue -d and norvane image --map
#    (each into a new file, the page cache dropped before each when run as root, unless
#    NV_BENCH_KEEP_CACHE=1 on a machine others share): seconds each, wall and CPU (user + system),
#    with the load average before each; also dd conv=fsync, since norvane syncs the image (and its
#    map) before it ends.
# 2. A 256 MiB volume with four 16 MiB bad areas behind nbdkit's ddrescue and delay filters
#    (1 ms a read), exposed by nbdfuse: ddrescue -d and norvane image --map each, the seconds
#    until every good sector is copied and the reads into bad areas (counted by nbdkit's log filter).
set -eu
build=${1:-build}
dir=${2:-/tmp/nv-bench-map}
gib=${3:-4}
norvane=$build/bin/norvane
mkdir -p "$dir"
drop() {
    sync
    if [ "${NV_BENCH_KEEP_CACHE:-0}" = 1 ]; then
        cat "$src" >/dev/null
    elif [ "$(id -u)" = 0 ]; then
        echo 3 >/proc/sys/vm/drop_caches
    fi
}
# The wall seconds of a command; its CPU seconds and the load before it go to $cpu.
cpu=$(mktemp)
trap 'rm -f "$cpu"' EXIT
secs() {
    l=$(cut -d' ' -f1 /proc/loadavg)
    s=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$cpu.t" "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    echo "$(awk '{print $1 + $2}' "$cpu.t") load $l" >>"$cpu"
    rm -f "$cpu.t"
    echo "$e - $s" | bc
}
# The CPU seconds and load of the last command timed.
lastcpu() { tail -1 "$cpu" | awk '{printf "CPU %.2f s, load %s", $1, $3}'; }

src="$dir/healthy.img"
if [ ! -f "$src" ] || [ "$(stat -c %s "$src")" != $((gib << 30)) ]; then
    head -c $((gib << 30)) /dev/urandom >"$src"
fi
rm -f "$dir"/out.*
drop; t_dd=$(secs dd if="$src" of="$dir/out.dd" bs=1M)
c_dd=$(lastcpu)
rm -f "$dir/out.dd"
# norvane syncs the image before it says it is done: dd with conv=fsync is the same work.
drop; t_ddf=$(secs dd if="$src" of="$dir/out.dd" bs=1M conv=fsync)
c_ddf=$(lastcpu)
rm -f "$dir/out.dd"
drop; t_ddr=$(secs ddrescue -d "$src" "$dir/out.ddr" "$dir/out.ddr.map")
c_ddr=$(lastcpu)
rm -f "$dir/out.ddr" "$dir/out.ddr.map"
drop; t_nv=$(secs "$norvane" image --map "$dir/out.nv.map" "$src" "$dir/out.nv")
c_nv=$(lastcpu)
cmp -s "$src" "$dir/out.nv" && same=yes || same=NO
rm -f "$dir/out.nv" "$dir/out.nv.map" "$dir/out.nv.map.start"
echo "healthy ${gib} GiB (wall; $([ "${NV_BENCH_KEEP_CACHE:-0}" = 1 ] && echo "source in the page cache" || echo "page cache dropped")):"
echo "  dd bs=1M ${t_dd} s ($c_dd), dd conv=fsync ${t_ddf} s ($c_ddf)"
echo "  ddrescue -d ${t_ddr} s ($c_ddr), norvane image --map ${t_nv} s ($c_nv; image equal: $same)"
echo "  norvane / dd speed: $(echo "scale=2; $t_dd / $t_nv" | bc), / dd conv=fsync: $(echo "scale=2; $t_ddf / $t_nv" | bc)"

# Bad areas behind the delay filter.
vol="$dir/bad.img"
head -c $((256 << 20)) /dev/urandom >"$vol"
python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
size = 256 << 20
bad = [(16 << 20, 16 << 20), (80 << 20, 16 << 20), (150 << 20, 16 << 20), (220 << 20, 16 << 20)]
with open(d + "/bad.map", "w") as m:
    m.write("0x0 +\n")
    pos = 0
    for p, n in bad:
        m.write("0x%x 0x%x +\n0x%x 0x%x -\n" % (pos, p - pos, p, n))
        pos = p + n
    m.write("0x%x 0x%x +\n" % (pos, size - pos))
PY
run_slow() {
    name=$1
    shift
    mkdir -p "$dir/mnt"
    rm -f "$dir/nbdkit.log"
    setsid nbdfuse -r "$dir/mnt/disk" --command nbdkit -s --filter=log --filter=ddrescue --filter=delay \
        file "$vol" ddrescue-mapfile="$dir/bad.map" rdelay=1ms logfile="$dir/nbdkit.log" >/dev/null 2>&1 &
    pid=$!
    i=0
    while [ ! -e "$dir/mnt/disk" ] && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.1; done
    t=$(secs "$@")
    fusermount3 -u "$dir/mnt" 2>/dev/null || fusermount -u "$dir/mnt" || true
    wait $pid 2>/dev/null || true
    # Reads that failed (the log filter writes each request and its error).
    badreads=$(grep -c 'Read.*return=-1\|error=EIO\|Input/output' "$dir/nbdkit.log" 2>/dev/null || true)
    echo "16 MiB bad areas, $name: ${t} s, reads into bad areas: $badreads"
}
rm -f "$dir"/slow.*
run_slow "ddrescue -d" ddrescue -d "$dir/mnt/disk" "$dir/slow.ddr" "$dir/slow.ddr.map"
run_slow "norvane image --map" "$norvane" image --map "$dir/slow.nv.map" "$dir/mnt/disk" "$dir/slow.nv"
rm -f "$dir"/slow.* "$vol"
