#!/usr/bin/env bash
# Soak run: mixed load on the ASan+UBSan build of brisend against the local platform (fake
# center and parent, redis-server, the dictionary and IP-group stub) for SOAK_SECONDS, then a
# clean stop. Load, side by side for the whole run:
#   - heartbeats over TCP and over WebSocket (closed loop, a few dozen connections each)
#   - guest logins over TCP and over WebSocket at a steady rate
#   - reconnects: short runs that open connections, log in and go away, one after another
#   - HTTP guest logins (/loginbyguest) and /logintest calls
# Fails (status 1) when a load step saw an error or a failed connection, brisend wrote an
# error line, a sanitizer or leak report or a fault, or did not stop with status 0.
#
#   bench/soak.sh                        # ten minutes
#   SOAK_SECONDS=60 bench/soak.sh        # the short run CI makes
#
# Settings (environment): BUILD (the asan build folder, default build/asan; brisend,
# brisend-devplatform and brisend-load are built in it unless SKIP_BUILD=1), SOAK_PORT (first
# of three ports below the ephemeral range: TCP, WebSocket/HTTP, metrics; default 23201),
# KEEP=1 (keep the run folder; it is printed).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/asan}
SECS=${SOAK_SECONDS:-600}
TCP_PORT=${SOAK_PORT:-23201}
WS_PORT=$((TCP_PORT + 1))
METRICS_PORT=$((TCP_PORT + 2))

log() { echo "# soak: $*" >&2; }

if [[ -z "${SKIP_BUILD:-}" ]]; then
  log "building brisend, brisend-devplatform, brisend-load in $BUILD"
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  [[ -f "$BUILD/build.ninja" ]] || cmake --preset asan -S "$ROOT" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target brisend brisend-devplatform brisend-load >/dev/null
fi
BRISEND=$BUILD/cmd/brisend/brisend
PLATFORM=$BUILD/testkit/devplatform/brisend-devplatform
LOAD=$BUILD/bench/loadclient/brisend-load
for b in "$BRISEND" "$PLATFORM" "$LOAD"; do
  [[ -x "$b" ]] || { echo "soak: $b is missing" >&2; exit 1; }
done

OUT=$(mktemp -d /tmp/brisend-soak.XXXXXX)
RUN=$OUT/run
mkdir -p "$RUN"
PLATFORM_PID=
BRISEND_PID=
LOADS=()
cleanup() {
  # The load steps are subshells: their own children (load clients, curl) go first.
  for p in "${LOADS[@]}"; do
    pkill -TERM -P "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  [[ -n "$BRISEND_PID" ]] && kill -KILL "$BRISEND_PID" 2>/dev/null || true
  [[ -n "$PLATFORM_PID" ]] && kill "$PLATFORM_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then log "run folder kept: $OUT"; else rm -rf "$OUT"; fi
}
trap cleanup EXIT

wait_port() {  # port seconds
  for ((i = 0; i < $2 * 10; i++)); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Another server on these ports would take the load in brisend's place.
for p in "$TCP_PORT" "$WS_PORT" "$METRICS_PORT"; do
  if (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then
    echo "soak: port $p is in use (set SOAK_PORT)" >&2
    exit 1
  fi
done
"$PLATFORM" --dir "$RUN" --brisend "$BRISEND" --tcp-port "$TCP_PORT" --ws-port "$WS_PORT" \
  --metrics-port "$METRICS_PORT" --log-level info >"$OUT/platform.txt" 2>&1 &
PLATFORM_PID=$!
for ((i = 0; i < 100; i++)); do grep -q 'local platform ready' "$OUT/platform.txt" && break; sleep 0.1; done
grep -q 'local platform ready' "$OUT/platform.txt" || { cat "$OUT/platform.txt" >&2; exit 1; }

# Leaks are reported at the stop; the sanitizers' first report ends the process.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=23
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$RUN" && exec ./brisend </dev/null >"$OUT/brisend.out" 2>"$OUT/brisend.err") &
BRISEND_PID=$!
if ! wait_port "$TCP_PORT" 60 || ! wait_port "$WS_PORT" 30; then
  log "brisend did not open its ports"
  cat "$OUT/brisend.err" >&2
  exit 1
fi
unset ASAN_OPTIONS UBSAN_OPTIONS
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$BRISEND_PID/status" 2>/dev/null || echo 0; }
RSS0=$(rss)
log "brisend (pid $BRISEND_PID) serving on $TCP_PORT and $WS_PORT; ${SECS}s of load, output in $OUT"

END=$(($(date +%s) + SECS))
# One load-client run; its result line goes to $OUT/load-<name>.txt.
load() {  # name args...
  local name=$1
  shift
  "$LOAD" "$@" >>"$OUT/load-$name.txt" 2>>"$OUT/load-$name.err" || echo "exit=$? $*" >>"$OUT/load-$name.txt"
}
load hb-tcp rtt --proto tcp --port "$TCP_PORT" --conns 24 --threads 1 --warmup 0 --duration "$SECS" &
LOADS+=($!)
load hb-ws rtt --proto ws --port "$WS_PORT" --conns 24 --threads 1 --warmup 0 --duration "$SECS" &
LOADS+=($!)
load login-tcp login --proto tcp --port "$TCP_PORT" --conns 4 --threads 1 --rate 20 --warmup 0 --duration "$SECS" &
LOADS+=($!)
load login-ws login --proto ws --port "$WS_PORT" --conns 4 --threads 1 --rate 20 --warmup 0 --duration "$SECS" &
LOADS+=($!)
# Reconnects: runs of two seconds, each with fresh connections, TCP and WebSocket in turn.
(
  n=0
  while (($(date +%s) + 2 < END)); do
    proto=tcp port=$TCP_PORT
    if ((n % 2)); then proto=ws port=$WS_PORT; fi
    load reconnect login --proto "$proto" --port "$port" --conns 8 --threads 1 --rate 40 --warmup 0 --duration 2
    n=$((n + 1))
  done
) &
LOADS+=($!)
# HTTP: a guest login and a /logintest call, about five of each a second.
(
  n=0
  while (($(date +%s) < END)); do
    n=$((n + 1))
    body="{\"apptype\":\"android\",\"appid\":1002,\"channelid\":200,\"clienttype\":16388,\"devicecode\":\"soak-$n\",\"username\":\"$(printf '%032x' "$n")\"}"
    got=$(curl -s --max-time 10 -H 'Content-Type: application/json' --data "$body" \
      "http://127.0.0.1:$WS_PORT/loginbyguest" || echo "curl failed ($?)")
    if [[ "$got" == *'"status":0'* ]]; then echo ok >>"$OUT/http-ok.txt"; else echo "loginbyguest: $got" >>"$OUT/http-bad.txt"; fi
    got=$(curl -s --max-time 10 --data x "http://127.0.0.1:$WS_PORT/logintest" || echo "curl failed ($?)")
    if [[ "$got" == ok ]]; then echo ok >>"$OUT/http-ok.txt"; else echo "logintest: $got" >>"$OUT/http-bad.txt"; fi
    sleep 0.2
  done
) &
LOADS+=($!)

# Watch the server while the load runs: it must not end on its own.
while (($(date +%s) < END)); do
  if ! kill -0 "$BRISEND_PID" 2>/dev/null; then
    log "brisend ended during the load"
    for p in "${LOADS[@]}"; do
      pkill -TERM -P "$p" 2>/dev/null || true
      kill "$p" 2>/dev/null || true
    done
    break
  fi
  sleep 1
done
for p in "${LOADS[@]}"; do wait "$p" 2>/dev/null || true; done
LOADS=()

fail=0
problem() { echo "soak: FAILED: $*"; fail=1; }
log "brisend resident memory: $RSS0 KiB after start, $(rss) KiB at the end of the load"

status=0
if kill -TERM "$BRISEND_PID" 2>/dev/null; then
  # An ASan build stops slowly: the leak check scans the whole heap.
  for ((i = 0; i < 600; i++)); do
    kill -0 "$BRISEND_PID" 2>/dev/null || break
    sleep 0.1
  done
fi
wait "$BRISEND_PID" || status=$?
BRISEND_PID=
[[ $status == 0 ]] || problem "brisend ended with status $status"

# Load results: every line with operations and no error.
for f in "$OUT"/load-*.txt; do
  name=$(basename "$f" .txt)
  runs=$(grep -c 'mode=' "$f" || true)
  bad=$(grep -v -E ' errors=0 failed_conns=0( |$)' "$f" || true)
  idle=$(grep -E ' ops=0 ' "$f" || true)
  [[ $runs -gt 0 ]] || problem "$name: no result"
  [[ -z "$bad" ]] || problem "$name: $(head -n 3 <<<"$bad")"
  [[ -z "$idle" ]] || problem "$name: a run without operations: $(head -n 1 <<<"$idle")"
  log "$name: $runs run(s), $(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^ops=/) {sub("ops=", "", $i); s += $i}} END {print s + 0}' "$f") operations"
done
http_ok=$(cat "$OUT/http-ok.txt" 2>/dev/null | wc -l)
log "http: $http_ok answered"
[[ $http_ok -gt 0 ]] || problem "http: nothing answered"
[[ ! -s "$OUT/http-bad.txt" ]] || problem "http: $(sort "$OUT/http-bad.txt" | uniq -c | head -n 3)"

# The server's own output: error lines, sanitizer reports, faults.
errors=$(cat "$OUT/brisend.out" "$OUT/brisend.err" "$RUN"/*.log 2>/dev/null |
  grep -a -E $'\t(ERROR|DPANIC|PANIC|FATAL)\t|AddressSanitizer|LeakSanitizer|runtime error:|panic|terminate called|Segmentation' || true)
[[ -z "$errors" ]] || problem "error lines from brisend:
$(head -n 40 <<<"$errors")"
grep -q 'stop login done' "$OUT/brisend.out" "$RUN"/*.log 2>/dev/null || problem "no clean stop in the log"

if ((fail)); then
  KEEP=1
  echo "soak: FAILED after ${SECS}s (output kept in $OUT)"
  exit 1
fi
echo "soak: ok, ${SECS}s of mixed load, no error line, no sanitizer or leak report"
