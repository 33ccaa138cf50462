# Sourced by the test hooks: independent runs (fuzzers, test binaries) side by
# side, as many at once as JORV_JOBS or the cores. Each run's output goes to a
# file of its own and is printed whole when the run ends, so runs never
# interleave; runs_wait fails if any run failed.
#   runs_start <title> <command...>    runs_wait
RUNS_AT_ONCE=${JORV_JOBS:-$(nproc)}
declare -A _runs_title=() _runs_out=()
_runs_failed=0

_runs_reap() {
  local pid rc=0
  wait -n -p pid || rc=$?
  echo "${_runs_title[$pid]}"
  cat "${_runs_out[$pid]}"
  rm -f "${_runs_out[$pid]}"
  if [ "$rc" -ne 0 ]; then
    echo "${_runs_title[$pid]}: failed (exit $rc)" >&2
    _runs_failed=1
  fi
  unset "_runs_title[$pid]" "_runs_out[$pid]"
}

runs_start() {
  local title=$1 out
  shift
  while [ ${#_runs_title[@]} -ge "$RUNS_AT_ONCE" ]; do _runs_reap; done
  out=$(mktemp)
  "$@" >"$out" 2>&1 &
  _runs_title[$!]=$title
  _runs_out[$!]=$out
}

runs_wait() {
  while [ ${#_runs_title[@]} -gt 0 ]; do _runs_reap; done
  return "$_runs_failed"
}
