# Sourced by the shell benchmarks before anything else. Outside their private
# network namespace, run_inside installs what the package lists name, builds
# the release gateway and runs the calling script again, with the same
# arguments, inside a network namespace of its own; inside, it returns.
#
#   run_inside [package list...] -- "$@"
# Needs: $root (the repository).
run_inside() {
  [[ "${QUORRAL_BENCH_INSIDE:-}" == 1 ]] && return 0
  local lists=()
  while [[ $# -gt 0 && "$1" != -- ]]; do
    lists+=("$1")
    shift
  done
  shift
  "$root/scripts/install-deps" "${lists[@]}"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target quorral
  QUORRAL_BENCH_INSIDE=1 exec "$root/scripts/isolated" "$0" "$@"
}
