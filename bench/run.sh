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
# run, 10), WARM (2), ROUNDS (rounds, each measuring both sides one after the other; 3), ONE
# (the one server core, 1), FOUR (the "four" server cores, 1-4), PLAT (cores of the platform
# fakes), CLIENT (load-client cores), CONNS (100), MEMCONNS (15000), SKIP_BUILD=1; for the
# outbound HTTP figure (out): TWO (the two engine cores, 1-2), INFLIGHT (4000), OLD_HTTPOUT (a
# brisend-httpout built from an earlier commit, measured beside it for the record); PRELOAD (a
# library preloaded into brisend alone, such as another allocator).
# The core layout follows the machine: core 0 is left to the system, then the server cores,
# the platform fakes (up to 3) and the clients (up to 6) on what is left; 15 cores give
# 1-4 / 5-7 / 8-13, 8 cores give 1-4 / 5 / 6-7.
# Every ratio is the median of the per-round ratios, each round's reference measured next to
# it in the same run; the range of the per-round ratios follows it. A line whose load client
# used nearly all of its cores says so ("client-bound"): the server may be faster than shown.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
DUR=${DUR:-10}
WARM=${WARM:-2}
ROUNDS=${ROUNDS:-3}
CORES=$(nproc)
span() { if (($1 == $2)); then echo "$1"; else echo "$1-$2"; fi; }
if ((CORES < 5)); then
  echo "bench/run.sh needs at least 5 cores (this machine: $CORES)" >&2
  exit 1
fi
NSRV=$((CORES - 4 < 4 ? CORES - 4 : 4))
REST=$((CORES - 1 - NSRV))
NPLAT=$((REST / 3 < 1 ? 1 : (REST / 3 > 3 ? 3 : REST / 3)))
NCLIENT=$((REST - NPLAT > 6 ? 6 : REST - NPLAT))
ONE=${ONE:-1}
FOUR=${FOUR:-$(span 1 "$NSRV")}
PLAT=${PLAT:-$(span $((NSRV + 1)) $((NSRV + NPLAT)))}
CLIENT=${CLIENT:-$(span $((NSRV + NPLAT + 1)) $((NSRV + NPLAT + NCLIENT)))}
# Cores in a taskset list such as "1-4,7".
ncores() { awk -v l="$1" 'BEGIN {n = split(l, p, ","); c = 0; for (i = 1; i <= n; i++) {if (split(p[i], r, "-") == 2) c += r[2] - r[1] + 1; else c++}; print c}'; }
NFOUR=$(ncores "$FOUR")
NCLIENT=$(ncores "$CLIENT")
CLIENT_THREADS=$((NCLIENT < 6 ? NCLIENT : 6))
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
# "median [min-max]" of the per-round ratios a[i] / b[i]; arguments: "a1 a2 ..." "b1 b2 ...".
round_ratios() {
  awk -v A="$1" -v B="$2" 'BEGIN {
    n = split(A, a, " "); split(B, b, " "); k = 0
    for (i = 1; i <= n; i++) if (b[i] > 0) r[++k] = a[i] / b[i]
    if (k == 0) {print "n/a"; exit}
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (r[j] < r[i]) {t = r[i]; r[i] = r[j]; r[j] = t}
    printf "%.2f [%.2f-%.2f]", r[int((k + 1) / 2)], r[1], r[k]
  }'
}
# A note when any load-client line in CLIENT_LINES used at least 90% of the client cores.
CLIENT_LINES=()
client_note() {
  local l c worst=0
  for l in "${CLIENT_LINES[@]}"; do
    c=$(field client_cores "$l")
    [[ -n "$c" ]] && worst=$(awk -v a="$worst" -v b="$c" 'BEGIN {print (b > a) ? b : a}')
  done
  awk -v w="$worst" -v n="$NCLIENT" 'BEGIN {if (w >= 0.9 * n) printf "  [client-bound: the load client used %.1f of its %d cores]", w, n}'
}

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
  (cd "$DIR" && exec env ${PRELOAD:+LD_PRELOAD=$PRELOAD} taskset -c "$1" ./brisend >>"$OUT/brisend.stdout" 2>&1) &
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

LAST_LINE=
load() {  # args...: one load-client run, its line kept in raw.txt and in LAST_LINE
  LAST_LINE=$(taskset -c "$CLIENT" "$LOAD" "$@" 2>>"$OUT/load.stderr") || true
  echo "$LAST_LINE" >>"$RAW"
  CLIENT_LINES+=("$LAST_LINE")
}
# One round-trip run (proto port pid threads); its rate in RATE.
RATE=
rtt_rate() {
  load rtt --proto "$1" --port "$2" --pid "$3" --conns "$CONNS" --threads "$4" --warmup "$WARM" --duration "$DUR"
  RATE=$(field rate "$LAST_LINE")
}
# Prints one figure line: label, brisend rates, reference label, reference rates, goal.
figure() {
  local bm rm
  bm=$(printf '%s\n' $2 | median)
  rm=$(printf '%s\n' $4 | median)
  printf '%s brisend %9.0f/s  %s %9.0f/s  ratio %s (goal >= %s)%s\n' "$1" "$bm" "$3" "$rm" \
    "$(round_ratios "$2" "$4")" "$5" "$(client_note)"
  CLIENT_LINES=()
}

echo "brisend benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $CORES cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server cores: one=$ONE four=$FOUR; platform fakes: $PLAT; clients: $CLIENT; $ROUNDS rounds of ${DUR}s per side, reference and brisend alternating; ratio = median of per-round ratios [range]"

REDIS_PID=
if want hb; then
  taskset -c "$ONE" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
    --protected-mode no --maxclients 20000 >"$OUT/redis.txt" 2>&1 &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  wait_port "$REDIS_PORT"
  # Each round: Redis, brisend on one core, Redis again, brisend on the four cores; each
  # brisend figure is divided by the Redis run just before it.
  R1=() B1=() R4=() B4=() C1=() C4=()
  for ((r = 0; r < ROUNDS; r++)); do
    start_brisend "$ONE"
    rtt_rate redis "$REDIS_PORT" "$REDIS_PID" 4
    R1+=("$RATE")
    rtt_rate tcp "$TCP_PORT" "$BRISEND_PID" 4
    B1+=("$RATE")
    C1+=("${CLIENT_LINES[@]}")
    CLIENT_LINES=()
    start_brisend "$FOUR"
    rtt_rate redis "$REDIS_PORT" "$REDIS_PID" 4
    R4+=("$RATE")
    rtt_rate tcp "$TCP_PORT" "$BRISEND_PID" "$CLIENT_THREADS"
    B4+=("$RATE")
    C4+=("${CLIENT_LINES[@]}")
    CLIENT_LINES=()
  done
  CLIENT_LINES=("${C1[@]}")
  figure "heartbeat TCP, 1 core, $CONNS conns:   " "${B1[*]}" "redis PING" "${R1[*]}" 1.05
  CLIENT_LINES=("${C4[@]}")
  figure "heartbeat TCP, $NFOUR cores, $CONNS conns:  " "${B4[*]}" "redis PING 1 core" "${R4[*]}" 3.4
  kill "$REDIS_PID" 2>/dev/null || true
fi

if want ws; then
  taskset -c "$ONE" "$ECHO" --port "$ECHO_PORT" --threads 1 >"$OUT/wsecho.txt" 2>&1 &
  ECHO_PID=$!
  PIDS+=("$ECHO_PID")
  wait_port "$ECHO_PORT"
  start_brisend "$ONE"
  E1=() W1=()
  for ((r = 0; r < ROUNDS; r++)); do
    rtt_rate ws "$ECHO_PORT" "$ECHO_PID" 4
    E1+=("$RATE")
    rtt_rate ws "$WS_PORT" "$BRISEND_PID" 4
    W1+=("$RATE")
  done
  figure "heartbeat WebSocket, 1 core, $CONNS conns:" "${W1[*]}" "Beast echo" "${E1[*]}" 1.2
  kill "$ECHO_PID" 2>/dev/null || true
fi

if want http; then
  mkdir -p "$OUT/nginx/logs"
  cat >"$OUT/nginx/nginx.conf" <<EOF
worker_processes $NFOUR;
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
  # wrk's own CPU is not measured: no client-bound note on this line.
  wrk_rate() { taskset -c "$CLIENT" wrk -t"$CLIENT_THREADS" -c"$CONNS" -d"${DUR}s" "$1" | tee -a "$RAW" | awk '/Requests\/sec/ {print $2}'; }
  NG=() BH=()
  for ((r = 0; r < ROUNDS; r++)); do
    NG+=("$(wrk_rate "http://127.0.0.1:$NGINX_PORT/logintest")")
    BH+=("$(wrk_rate "http://127.0.0.1:$WS_PORT/logintest")")
  done
  figure "HTTP /logintest, $NFOUR cores, wrk $CONNS conns:" "${BH[*]}" "nginx return 200" "${NG[*]}" 1.0
  kill "$NGINX_PID" 2>/dev/null || true
fi

if want login; then
  start_brisend "$FOUR"
  # Peak: closed loop; then half of it on a fixed schedule for the latency figure.
  load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads "$CLIENT_THREADS" \
    --warmup "$WARM" --duration "$DUR"
  PEAK_LINE=$LAST_LINE
  PEAK_NOTE=$(client_note)
  CLIENT_LINES=()
  PEAK=$(field rate "$PEAK_LINE")
  CPU=$(field cpu_us_per_op "$PEAK_LINE")
  HALF=$(awk -v p="$PEAK" 'BEGIN {printf "%d", p / 2}')
  load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns 200 --threads "$CLIENT_THREADS" \
    --warmup "$WARM" --duration "$DUR" --rate "$HALF"
  HALF_LINE=$LAST_LINE
  HALF_NOTE=$(client_note)
  CLIENT_LINES=()
  # Goals here are ceilings: the ratio is goal / measured, so >= 1.0 meets the goal as above.
  HALF_P99=$(field p99_us "$HALF_LINE")
  printf 'guest login CPU, %d cores: %s us/login at the peak of %.0f/s (p50 %s us, p99 %s us)  ratio %s (goal <= 60 us)%s\n' \
    "$NFOUR" "$CPU" "$PEAK" "$(field p50_us "$PEAK_LINE")" "$(field p99_us "$PEAK_LINE")" "$(ratio 60 "$CPU")" "$PEAK_NOTE"
  printf 'guest login latency at half the peak, %d/s: p50 %s us, p99 %s us, CPU %s us/login  ratio %s (goal p99 <= 2000 us)%s\n' \
    "$HALF" "$(field p50_us "$HALF_LINE")" "$HALF_P99" "$(field cpu_us_per_op "$HALF_LINE")" \
    "$(ratio 2000 "$HALF_P99")" "$HALF_NOTE"
fi

if want channel; then
  # Channel logins through a trust-family key (no channel server), against the guest login's
  # CPU per login measured in the same run.
  start_brisend "$FOUR"
  load login --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads 4 \
    --warmup "$WARM" --duration "$DUR"
  GUEST_LINE=$LAST_LINE
  load channel --port "$TCP_PORT" --pid "$BRISEND_PID" --conns "$CONNS" --threads 4 \
    --warmup "$WARM" --duration "$DUR"
  CH_LINE=$LAST_LINE
  CH_NOTE=$(client_note)
  CLIENT_LINES=()
  GUEST_CPU=$(field cpu_us_per_op "$GUEST_LINE")
  CH_CPU=$(field cpu_us_per_op "$CH_LINE")
  CH_GOAL=$(awk -v g="$GUEST_CPU" 'BEGIN {printf "%.2f", g * 1.3}')
  printf 'channel login, 4 cores: %.0f/s, CPU %s us/login (p50 %s us, p99 %s us, errors %s); guest %s us/login  ratio %s (goal <= 1.3x guest = %s us)' \
    "$(field rate "$CH_LINE")" "$CH_CPU" "$(field p50_us "$CH_LINE")" "$(field p99_us "$CH_LINE")" \
    "$(field errors "$CH_LINE")" "$GUEST_CPU" "$(ratio "$CH_GOAL" "$CH_CPU")" "$CH_GOAL"
  echo "$CH_NOTE"
fi

if want mem; then
  # A fresh process for each transport, so one's freed memory does not serve the other. The
  # figure is the slope between MEMCONNS/2 and MEMCONNS held connections; the growth from
  # before the first connection (one-time costs included) follows it.
  for proto in tcp ws; do
    start_brisend "$FOUR"
    port=$TCP_PORT
    [[ $proto == ws ]] && port=$WS_PORT
    load idle --proto "$proto" --port "$port" --pid "$BRISEND_PID" --conns "$MEMCONNS" \
      --threads 4 --hold 3
    MEM_LINE=$LAST_LINE
    CLIENT_LINES=()
    goal=1434
    [[ $proto == ws ]] && goal=2048
    BPC=$(field bytes_per_conn "$MEM_LINE")
    printf 'memory per idle handshaken %s connection (%s to %s held): %s bytes, %s from the start  ratio %s (goal <= %d bytes; redis ~1.4 KB, nginx ~0.5 KB)\n' \
      "$proto" "$(field held_half "$MEM_LINE")" "$(field held "$MEM_LINE")" "$BPC" \
      "$(field bytes_per_conn_from_start "$MEM_LINE")" "$(ratio "$goal" "$BPC")" "$goal"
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
