#!/usr/bin/env bash
# Runs brisend against the local platform: installs what is missing, builds the server, the
# local platform and the client tool, starts the platform (fake center and parent servers,
# dictionary and IP-group stub, a redis-server) and brisend in a temp folder, then performs a
# handshake, a guest login and a heartbeat over TCP and over WebSocket, and a channel login of
# the trust family over TCP and over "/loginbyother".
#
# Stops everything on Ctrl-C. When standard input is not a terminal, or DEMO_ONCE=1, it stops
# by itself after the logins, with status 0 only when both succeeded. BUILD_DIR (default
# build/release) picks the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
build=${BUILD_DIR:-build/release}
cmake --preset release -B "$build" >/dev/null
echo "== building brisend, brisend-devplatform and brisend-client in $build"
cmake --build "$build" --target brisend brisend-devplatform brisend-client -j "$(nproc)"

brisend_bin="$root/$build/cmd/brisend/brisend"
platform_bin="$root/$build/testkit/devplatform/brisend-devplatform"
client_bin="$root/$build/testkit/client/brisend-client"

work=$(mktemp -d "${TMPDIR:-/tmp}/brisend-demo.XXXXXX")
platform_pid=""
brisend_pid=""

stop_all() {
  trap - EXIT INT TERM
  if [ -n "$brisend_pid" ] && kill -0 "$brisend_pid" 2>/dev/null; then
    kill -TERM "$brisend_pid" 2>/dev/null || true
    wait "$brisend_pid" 2>/dev/null || true
    echo "== brisend stopped: $(grep -o 'stop login done' "$work/brisend.log" | tail -1)"
  fi
  if [ -n "$platform_pid" ] && kill -0 "$platform_pid" 2>/dev/null; then
    kill -TERM "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
    echo "== local platform stopped"
  fi
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits (up to $3 seconds) until file $1 holds the text $2, or process $4 has ended.
wait_for() {
  local file=$1 text=$2 limit=$3 pid=$4 i=0
  while [ "$i" -lt $((limit * 10)) ]; do
    if grep -q -- "$text" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

echo "== starting the local platform in $work"
"$platform_bin" --dir "$work" --brisend "$brisend_bin" >"$work/platform.log" 2>&1 &
platform_pid=$!
if ! wait_for "$work/platform.log" "local platform ready" 30 "$platform_pid"; then
  echo "the local platform did not start:"; cat "$work/platform.log"; exit 1
fi
sed -n '1,/local platform ready/p' "$work/platform.log" | grep -v 'local platform ready' | sed 's/^/   /'

tcp=$(sed -n 's/^brisend TCP clients: *//p' "$work/platform.log")
ws=$(sed -n 's/^brisend WebSocket\/HTTP: *//p' "$work/platform.log")

echo "== starting brisend"
(cd "$work" && exec ./brisend) >"$work/brisend.log" 2>&1 &
brisend_pid=$!
if ! wait_for "$work/brisend.log" "start login success" 30 "$brisend_pid"; then
  echo "brisend did not start:"; tail -n 30 "$work/brisend.log"; exit 1
fi
grep -E 'dial and register|listening (TCP|WS)|start login success' "$work/brisend.log" | cut -f4 | sed 's/^/   /'

status=0
echo "== client over TCP ($tcp)"
"$client_bin" tcp "$tcp" | sed 's/^/   /' || status=1
echo "== client over WebSocket (ws://$ws/)"
"$client_bin" ws "$ws" | sed 's/^/   /' || status=1
# A trust-family channel (huawei) takes the player as the client presents it; the first URI
# segment is one of those that route by the parameter "type".
echo "== channel login (huawei, trust family) over TCP"
"$client_bin" tcp "$tcp" --uri tpboi85cw/login --param type=huawei --param playerId=demo-player \
  --param displayName=Demo | sed 's/^/   /' || status=1
echo "== channel login (wechat app: code -> access token -> user info at the fake channel server) over TCP"
"$client_bin" tcp "$tcp" --uri tpboi85cw/login --param type=wechat --param wechat_id=wxdemo \
  --param code=demo-wechat-code | sed 's/^/   /' || status=1
echo "== channel login (xd, trust family) over HTTP: POST http://$ws/loginbyother"
"$client_bin" http "$ws" --uri tpboi85cw/login --param type=xd --param xduid=demo-xd \
  | sed 's/^/   /' || status=1
echo "== HTTP on the same port: GET http://$ws/logintest"
echo "   answer: $(curl -s -m 5 "http://$ws/logintest" || echo '(none)')"

echo
if [ "$status" = 0 ]; then
  echo "== guest logins over TCP and WebSocket and the channel logins succeeded"
else
  echo "== a client run failed (see above); the log: $work/brisend.log"
fi
echo "brisend listens for clients on TCP $tcp and WebSocket ws://$ws/ (HTTP on the same port)."
if [ ! -t 0 ] || [ "${DEMO_ONCE:-0}" = 1 ]; then
  exit "$status"
fi
echo "Its log is $work/brisend.log; the console: $work/brisend.sock; try: $client_bin tcp $tcp"
echo "Press Ctrl-C to stop."
while kill -0 "$brisend_pid" 2>/dev/null; do sleep 1; done
echo "brisend ended by itself:"; tail -n 5 "$work/brisend.log"
exit 1
