#!/usr/bin/env bash
# Benchmarks of brisend against reference servers measured in the same run, on pinned cores.
# Builds the release tree, starts the local platform (fake center and parent, redis, Kafka
# mock cluster), brisend and the references, runs every figure and prints one line per figure
# with its ratio (measured / reference for rates; goal / measured for ceilings such as CPU,
# latency and memory, so that 1.0 or more meets the goal everywhere). Raw load-client lines
# go to $OUT/raw.txt. Cores are pinned with taskset, but not reserved: on a shared machine
# other work still runs on them, so compare the load average printed first.
#
#   bench/run.sh                      # all figures
#   FIGURES="hb ws" bench/run.sh      # some: hb (TCP heartbeats), ws, http, login, channel, mem, out
#
# Settings (environment): BUILD (build folder, default build/bench), DUR (seconds measured per
# run, 10), WARM (2), ROUNDS (runs per side, alternating, median kept; 3), ONE (the one server
# core, 1), FOUR (the four server cores, 1-4), PLAT (cores of the platform fakes, 5-7), CLIENT
# (load-client cores, 8-13), CONNS (100), MEMCONNS (15000), SKIP_BUILD=1; for the outbound HTTP
# figure (out): TWO (the two engine cores, 1-2), INFLIGHT (4000), OLD_HTTPOUT (a brisend-httpout
# built from an earlier commit, measured beside it for the record).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
DUR=${DUR:-10}
WARM=${WARM:-2}
ROUNDS=${ROUNDS:-3}
ONE=${ONE:-1}
FOUR=${FOUR:-1-4}
PLAT=${PLAT:-5-7}
CLIENT=${CLIENT:-8-13}
CONNS=${CONNS:-100}
MEMCONNS=${MEMCONNS:-15000}
TWO=${TWO:-1-2}
INFLIGHT=${INFLIGHT:-4000}
FIGURES=${FIGURES:-hb ws http login channel mem out}
# Ports below the ephemeral range.
TCP_PORT=${TCP_PORT:-23101}
WS_PORT=${WS_PORT:-23102}
REDIS_PORT=${REDIS_PORT:-23110}
ECHO_PORT=${ECHO_PORT:-23120}
NGINX_PORT=${NGINX_PORT:-23130}
HTTPOUT_PORT=${HTTPOUT_PORT:-23140}

OUT=$(mktemp -d /tmp/brisend-bench.XXXXXX)
RAW=$OUT/raw.txt
PIDS=()

log() { echo "# $*" >&2; }
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

want() { [[ " $FIGURES " == *" $1 "* ]]; }

wait_port() {  # port [seconds]
  local limit=$((${2:-20} * 10))
  for ((i = 0; i < limit; i++)); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}

# The value of key=... in a load-client line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p; s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

if [[ -z "${SKIP_BUILD:-}" ]]; then
  log "building release tree in $BUILD"
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake --preset release -S "$ROOT" -B "$BUILD" >/dev/null
  ninja -C "$BUILD" -j4 brisend brisend-load brisend-wsecho brisend-benchplatform \
    brisend-httpout >/dev/null
fi
LOAD=$BUILD/bench/loadclient/brisend-load
ECHO=$BUILD/bench/wsecho/brisend-wsecho
PLATFORM=$BUILD/bench/platform/brisend-benchplatform
BRISEND=$BUILD/cmd/brisend/brisend
HTTPOUT=$BUILD/bench/httpout/brisend-httpout

# The platform once for the whole run; brisend is restarted per figure group.
DIR=$OUT/brisend
mkdir -p "$DIR"
ln -sf "$BRISEND" "$DIR/brisend"
taskset -c "$PLAT" "$PLATFORM" --dir "$DIR" --tcp-port "$TCP_PORT" --ws-port "$WS_PORT" \
  >"$OUT/platform.txt" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do grep -q 'bench platform ready' "$OUT/platform.txt" && break; sleep 0.1; done
grep -q 'bench platform ready' "$OUT/platform.txt" || { cat "$OUT/platform.txt" >&2; exit 1; }

BRISEND_PID=
start_brisend() {  # cores
  stop_brisend
  (cd "$DIR" && exec taskset -c "$1" ./brisend >>"$OUT/brisend.stdout" 2>&1) &
  BRISEND_PID=$!
  PIDS+=("$BRISEND_PID")
  wait_port "$TCP_PORT" 30
  wait_port "$WS_PORT" 30
  sleep 0.5
}
stop_brisend() {
  if [[ -n "$BRISEND_PID" ]]; then
    kill "$BRISEND_PID" 2>/dev/null || true
    wait "$BRISEND_PID" 2>/dev/null || true
    BRISEND_PID=
  fi
}

load() {  # args...: one load-client run, its line kept in raw.txt
  local line
  line=$(taskset -c "$CLIENT" "$LOAD" "$@" 2>>"$OUT/load.stderr") || true
  echo "$line" >>"$RAW"
  echo "$line"
}

# Round trips of two servers, alternating; prints "medianA medianB".
rtt_pair() {  # protoA portA pidA protoB portB pidB threads
  local a=() b=()
  for ((r = 0; r < ROUNDS; r++)); do
    a+=("$(field rate "$(load rtt --proto "$1" --port "$2" --pid "$3" --conns "$CONNS" --threads "$7" \
      --warmup "$WARM" --duration "$DUR")")")
    b+=("$(field rate "$(load rtt --proto "$4" --port "$5" --pid "$6" --conns "$CONNS" --threads "$7" \
      --warmup "$WARM" --duration "$DUR")")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median) $(printf '%s\n' "${b[@]}" | median)"
}

CORES=$(nproc --all)
echo "brisend benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $CORES cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server cores: one=$ONE four=$FOUR; platform fakes: $PLAT; clients: $CLIENT; $ROUNDS alternating runs of ${DUR}s per side, medians"

REDIS_PID=
if want hb; then
  taskset -c "$ONE" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --protected-mode no --maxclients 20000 >"$OUT/redis.txt" 2>&1 &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  wait_port "$REDIS_PORT"
  start_brisend "$ONE"
  read -r REDIS1 HB1 < <(rtt_pair redis "$REDIS_PORT" "$REDIS_PID" tcp "$TCP_PORT" "$BRISEND_PID" 4)
  printf 'heartbeat TCP, 1 core, %d conns:    brisend %9.0f/s  redis PING %9.0f/s  ratio %s (goal >= 1.0)\n' \
    "$CONNS" "$HB1" "$REDIS1" "$(ratio "$HB1" "$REDIS1")"
  start_brisend "$FOUR"
  HB4s=()
  for ((r = 0; r < ROUNDS; r++)); do
    HB4s+=("$(field rate "$(load rtt --proto tcp --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" \
      --threads 6 --warmup "$WARM" --duration "$DUR")")")
  done
  HB4=$(printf '%s\n' "${HB4s[@]}" | median)
  printf 'heartbeat TCP, 4 cores, %d conns:   brisend %9.0f/s  redis PING 1 core %9.0f/s  ratio %s (goal >= 3.2)\n' \
    "$CONNS" "$HB4" "$REDIS1" "$(ratio "$HB4" "$REDIS1")"
  kill "$REDIS_PID" 2>/dev/null || true
fi

if want ws; then
  taskset -c "$ONE" "$ECHO" --port "$ECHO_PORT" --threads 1 >"$OUT/wsecho.txt" 2>&1 &
  ECHO_PID=$!
  PIDS+=("$ECHO_PID")
  wait_port "$ECHO_PORT"
  start_brisend "$ONE"
  read -r ECHO1 WS1 < <(rtt_pair ws "$ECHO_PORT" "$ECHO_PID" ws "$WS_PORT" "$BRISEND_PID" 4)
  printf 'heartbeat WebSocket, 1 core, %d conns: brisend %9.0f/s  Beast echo %9.0f/s  ratio %s (goal >= 1.0)\n' \
    "$CONNS" "$WS1" "$ECHO1" "$(ratio "$WS1" "$ECHO1")"
  kill "$ECHO_PID" 2>/dev/null || true
fi

if want http; then
  mkdir -p "$OUT/nginx/logs"
  cat >"$OUT/nginx/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $OUT/nginx/nginx.pid;
error_log $OUT/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "ok"; }
  }
}
EOF
  taskset -c "$FOUR" nginx -p "$OUT/nginx" -c "$OUT/nginx/nginx.conf" >"$OUT/nginx/out.txt" 2>&1 &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_port "$NGINX_PORT"
  start_brisend "$FOUR"
  wrk_rate() { taskset -c "$CLIENT" wrk -t4 -c"$CONNS" -d"${DUR}s" "$1" | tee -a "$RAW" | awk '/Requests\/sec/ {print $2}'; }
  NG=() BH=()
  for ((r = 0; r < ROUNDS; r++)); do
    NG+=("$(wrk_rate "http://127.0.0.1:$NGINX_PORT/logintest")")
    BH+=("$(wrk_rate "http://127.0.0.1:$WS_PORT/logintest")")
  done
  NGM=$(printf '%s\n' "${NG[@]}" | median)
  BHM=$(printf '%s\n' "${BH[@]}" | median)
  printf 'HTTP /logintest, 4 cores, wrk %d conns: brisend %9.0f/s  nginx return 200 %9.0f/s  ratio %s (goal >= 1.0)\n' \
    "$CONNS" "$BHM" "$NGM" "$(ratio "$BHM" "$NGM")"
  kill "$NGINX_PID" 2>/dev/null || true
fi

if want login; then
  start_brisend "$FOUR"
  # Peak: closed loop; then half of it on a fixed schedule for the latency figure.
  PEAK_LINE=$(load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads 4 \
    --warmup "$WARM" --duration "$DUR")
  PEAK=$(field rate "$PEAK_LINE")
  CPU=$(field cpu_us_per_op "$PEAK_LINE")
  HALF=$(awk -v p="$PEAK" 'BEGIN {printf "%d", p / 2}')
  HALF_LINE=$(load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns 200 --threads 4 \
    --warmup "$WARM" --duration "$DUR" --rate "$HALF")
  # Goals here are ceilings: the ratio is goal / measured, so >= 1.0 meets the goal as above.
  HALF_P99=$(field p99_us "$HALF_LINE")
  printf 'guest login CPU, 4 cores: %s us/login at the peak of %.0f/s (p50 %s us, p99 %s us)  ratio %s (goal <= 40 us)\n' \
    "$CPU" "$PEAK" "$(field p50_us "$PEAK_LINE")" "$(field p99_us "$PEAK_LINE")" "$(ratio 40 "$CPU")"
  printf 'guest login latency at half the peak, %d/s: p50 %s us, p99 %s us, CPU %s us/login  ratio %s (goal p99 <= 2000 us)\n' \
    "$HALF" "$(field p50_us "$HALF_LINE")" "$HALF_P99" "$(field cpu_us_per_op "$HALF_LINE")" \
    "$(ratio 2000 "$HALF_P99")"
fi

if want channel; then
  # Channel logins through a trust-family key (no channel server), against the guest login's
  # CPU per login measured in the same run.
  start_brisend "$FOUR"
  GUEST_LINE=$(load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads 4 \
    --warmup "$WARM" --duration "$DUR")
  CH_LINE=$(load channel --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads 4 \
    --warmup "$WARM" --duration "$DUR")
  GUEST_CPU=$(field cpu_us_per_op "$GUEST_LINE")
  CH_CPU=$(field cpu_us_per_op "$CH_LINE")
  CH_GOAL=$(awk -v g="$GUEST_CPU" 'BEGIN {printf "%.2f", g * 1.3}')
  printf 'channel login, 4 cores: %.0f/s, CPU %s us/login (p50 %s us, p99 %s us, errors %s); guest %s us/login  ratio %s (goal <= 1.3x guest = %s us)\n' \
    "$(field rate "$CH_LINE")" "$CH_CPU" "$(field p50_us "$CH_LINE")" "$(field p99_us "$CH_LINE")" \
    "$(field errors "$CH_LINE")" "$GUEST_CPU" "$(ratio "$CH_GOAL" "$CH_CPU")" "$CH_GOAL"
fi

if want mem; then
  # A fresh process for each transport, so one's freed memory does not serve the other.
  for proto in tcp ws; do
    start_brisend "$FOUR"
    port=$TCP_PORT
    [[ $proto == ws ]] && port=$WS_PORT
    MEM_LINE=$(load idle --proto "$proto" --port "$port" --pid "$BRISEND_PID" --conns "$MEMCONNS" \
      --threads 4 --prewarm 1000 --hold 3)
    goal=1434
    [[ $proto == ws ]] && goal=2048
    BPC=$(field bytes_per_conn "$MEM_LINE")
    printf 'memory per idle handshaken %s connection (%s held): %s bytes  ratio %s (goal <= %d bytes; redis ~1.4 KB, nginx ~0.5 KB)\n' \
      "$proto" "$(field held "$MEM_LINE")" "$BPC" "$(ratio "$goal" "$BPC")" "$goal"
  done
fi

if want out; then
  # The engine alone (brisend-httpout client) on two cores against a local server on the
  # platform cores that answers each GET after 200 ms; ideal = calls on the wire / 200 ms.
  taskset -c "$PLAT" "$HTTPOUT" serve --port "$HTTPOUT_PORT" --delay-ms 200 --threads 3 \
    >"$OUT/httpout-serve.txt" 2>&1 &
  PIDS+=($!)
  wait_port "$HTTPOUT_PORT"
  out_run() {  # binary gate: one client line, kept in raw.txt
    local line
    line=$(taskset -c "$TWO" "$1" client --url "http://127.0.0.1:$HTTPOUT_PORT/" --inflight "$INFLIGHT" \
      --gate "$2" --threads 2 --warmup "$WARM" --duration "$DUR" 2>>"$OUT/load.stderr") || true
    echo "$line" >>"$RAW"
    echo "$line"
  }
  out_figures() {  # label binary
    local rates=() line
    for ((r = 0; r < ROUNDS; r++)); do
      line=$(out_run "$2" "$INFLIGHT")
      rates+=("$(field rate "$line")")
    done
    local rate ideal
    rate=$(printf '%s\n' "${rates[@]}" | median)
    ideal=$(field ideal "$line")
    printf 'outbound GET %s, 2 cores, %d in flight, server 200 ms: %9.0f/s  ideal %9.0f/s (CPU %s us/call)  ratio %s (goal >= 0.8)\n' \
      "$1" "$INFLIGHT" "$rate" "$ideal" "$(field cpu_us_per_call "$line")" "$(ratio "$rate" "$ideal")"
    printf 'outbound GET %s, threads: %s idle, %s during the run  ratio %s (goal 1.0: unchanged)\n' \
      "$1" "$(field threads_idle "$line")" "$(field threads_run "$line")" \
      "$(ratio "$(field threads_idle "$line")" "$(field threads_run "$line")")"
    printf 'outbound GET %s, resident memory per call in flight: %s bytes  ratio %s (goal <= 16384 bytes)\n' \
      "$1" "$(field bytes_per_call "$line")" "$(ratio 16384 "$(field bytes_per_call "$line")")"
    line=$(out_run "$2" 0)
    printf 'outbound FastGet %s (gate of 1024, %d callers), 2 cores: %9.0f/s  ideal %9.0f/s  ratio %s (goal >= 0.8)\n' \
      "$1" "$INFLIGHT" "$(field rate "$line")" "$(field ideal "$line")" \
      "$(ratio "$(field rate "$line")" "$(field ideal "$line")")"
  }
  out_figures "event loop" "$HTTPOUT"
  if [[ -n "${OLD_HTTPOUT:-}" ]]; then out_figures "previous engine" "$OLD_HTTPOUT"; fi
fi

stop_brisend
echo "raw load-client lines: $RAW"
