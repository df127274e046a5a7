#!/usr/bin/env bash
# Benchmarks of the sector reader, the deleted-data scans, the formatted scans of re-made volumes,
# the partition search and saving: bench/run.sh [build folder]
# Installs what is missing (apt-get), builds nv_bench in a Release build folder (default
# build-bench), makes the images once (kept in ${NV_BENCH_DIR:-<temp>/nv-bench}) and prints the
# table; the table also goes to <build folder>/bench-results.tsv.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need fls sleuthkit
need mkntfs ntfs-3g
need mkfs.fat dosfstools
need mkfs.exfat exfatprogs
need python3 python3
need cmake cmake
need ninja ninja-build
need g++ g++
need qemu-img qemu-utils
dpkg -s qt6-base-dev >/dev/null 2>&1 || missing+=(qt6-base-dev)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "building nv_bench in $build ..." >&2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target nv_bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec python3 "$here/bench/run_bench.py" "$build/bin/nv_bench" "$build/bench-results.tsv"
