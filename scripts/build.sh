#!/usr/bin/env bash
# Configures and builds one build folder:
#   scripts/build.sh <plain|asan|tsan|folder> [cmake options...]
# plain is build/ (the system's compiler, RelWithDebInfo); asan is build-asan/ (clang, Debug,
# the address and undefined-behaviour sanitizers and the libFuzzer targets); tsan is build-tsan/
# (clang, the thread sanitizer, the widget-free core only). NV_BUILD_DIR puts a named build in
# another folder; NV_BUILD_TARGET builds one target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
name=$1; shift
case "$name" in
  plain) dir=$here/build; preset=() ;;
  asan) dir=$here/build-asan
        preset=(-DCMAKE_CXX_COMPILER=clang++ -DNV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=$here/build-tsan
        preset=(-DCMAKE_CXX_COMPILER=clang++ -DNV_SANITIZE_THREAD=ON -DNV_CORE_ONLY=ON
                -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) dir=$name; preset=() ;;
esac
dir=${NV_BUILD_DIR:-$dir}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$dir" -G Ninja "${preset[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs" ${NV_BUILD_TARGET:+--target "$NV_BUILD_TARGET"}
