#!/usr/bin/env bash
# What request bodies cost the server in memory, side by side in one run.
#
# 24 clients at once each send a 64 MiB upload to `kluva-cli ui`: first with a
# foreign Host header (refused from the head alone), then to /inspect as the
# page would (admitted up to the overall bound on body bytes, the rest told
# "Server busy"). Prints the server's resident-memory high-water mark above
# its idle size after each wave, against the 1536 MiB that 24 bodies held
# whole would take, as a ratio.
#
# Goals: the refused wave costs under 0.05 of the naive figure, and the
# admitted wave stays within the 256 MiB bound plus buffers (a ratio under
# 0.25).
#
# Usage: bench/upload-memory.sh [path/to/kluva-cli]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build-release/kluva-cli}
[[ -x $cli ]] || { echo "no kluva-cli at $cli" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/ready"
HOME="$work" "$cli" ui --port 0 --out "$work/out" >"$work/ready" &
server_pid=$!
read -r first <"$work/ready"
port=${first##*:}
port=${port%/}
cat "$work/ready" >/dev/null &

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$server_pid/status"; }
idle=$(kib VmRSS)

wave() {
  python3 - "$port" "$1" <<'PY'
import socket, sys, threading
port, kind = int(sys.argv[1]), sys.argv[2]
size = 64 * 1024 * 1024
chunk = b"\0" * (1 << 20)
statuses = []
def upload():
    host = "evil.example" if kind == "foreign" else "127.0.0.1:%d" % port
    head = ("POST /inspect HTTP/1.1\r\nHost: %s\r\nX-Kluva: 1\r\nX-Filename: big.wav\r\n"
            "Content-Length: %d\r\n\r\n" % (host, size)).encode()
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(head)
        for _ in range(size // len(chunk)):
            s.sendall(chunk)
    except OSError:
        pass
    try:
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
        statuses.append(answer[9:12].decode() or "none")
    except OSError:
        statuses.append("reset")
    s.close()
threads = [threading.Thread(target=upload) for _ in range(24)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join("%s×%d" % (k, statuses.count(k)) for k in sorted(set(statuses))))
PY
}

echo "idle resident memory: $((idle / 1024)) MiB"
for kind in foreign page; do
  answers=$(wave "$kind")
  peak=$(kib VmHWM)
  grown=$(( (peak - idle) / 1024 ))
  printf '%-8s wave: high-water mark +%d MiB of 1536 MiB naive, ratio %s (answers: %s)\n' \
    "$kind" "$grown" "$(awk -v g="$grown" 'BEGIN { printf "%.3f", g / 1536 }')" "$answers"
done
