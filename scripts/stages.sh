# Sourced by scripts/test and scripts/fuzz: runs a stage and prints its time on a line of its
# own, "time: <stage> <seconds> s", and at the end the total.
nv_stages_start=$(date +%s)
stage_line() {
  printf 'time: %s %d s\n' "$1" "$2"
}
stage() {
  local name=$1; shift
  local t0; t0=$(date +%s)
  local rc=0
  "$@" || rc=$?
  stage_line "$name" "$(( $(date +%s) - t0 ))"
  return "$rc"
}
stage_total() {
  stage_line total "$(( $(date +%s) - nv_stages_start ))"
}
