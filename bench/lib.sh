# Steps the bench scripts share; sourced by bench/*/run.sh once `root` (the checkout) is set.

# bench_build DIR TARGET...: builds the targets in DIR, a Release build of its own that is
# configured here when DIR has none yet (through ccache when it is installed).
bench_build() {
  local build=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  fi
  ninja -C "$build" -j2 "$@" >/dev/null
}

# start_kube_emulator WORK [OPTION...]: starts the kube emulator on a free port with its
# kubeconfig at WORK/kubeconfig, passing the options on (--tls DIR, --auto-ready, ...), and
# waits for its ready file; exits with the emulator's standard error when it does not come up
# within 20 s. Its process id is in emu_pid: the caller's EXIT trap calls stop_kube_emulator.
emu_pid=""
start_kube_emulator() {
  local work=$1
  shift
  /usr/bin/python3 "$root/tests/support/kube_emulator/kube_emulator.py" --port 0 \
    --ready-file "$work/ready.json" --kubeconfig "$work/kubeconfig" "$@" \
    >"$work/emulator.out" 2>"$work/emulator.err" &
  emu_pid=$!
  local _
  for _ in $(seq 200); do [[ -f "$work/ready.json" ]] && return 0; sleep 0.1; done
  echo "the emulator did not start:" >&2
  cat "$work/emulator.err" >&2
  exit 1
}

stop_kube_emulator() {
  if [[ -n "$emu_pid" ]]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
    emu_pid=""
  fi
}

# A free TCP port of 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for URL to answer 2xx.
wait_url() {  # url
  for _ in $(seq 200); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}
