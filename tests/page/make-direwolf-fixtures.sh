#!/usr/bin/env bash
# Regenerates the Dire Wolf frame fixtures of the page tests (run by hand; the bytes are
# committed, so the tests need no Dire Wolf):
#   direwolf-gen-packets.bin  a UI frame built by Dire Wolf's own encoder (gen_packets turns a
#                             monitor-format line into audio, atest demodulates it to bytes)
#   direwolf-over-air.bin     the page's encoder output, sent as KISS into one Dire Wolf TNC,
#                             over the simulated air, and read back from the other TNC
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf '%s\n' 'N0CALL-7>APDW16,WIDE1-1,WIDE2-1:>Hello from Dire Wolf {test}' >"$tmp/p.txt"
gen_packets -o "$tmp/p.wav" "$tmp/p.txt" >/dev/null 2>&1
# atest -h prints each frame as "  000:  82 a0 ...  <ascii>" lines.
atest -h "$tmp/p.wav" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' |
  python3 -c '
import re, sys
data = bytearray()
for line in sys.stdin:
    m = re.match(r"\s+[0-9a-f]{3}:\s+((?:[0-9a-f]{2} )+)", line)
    if m:
        data += bytes.fromhex(m.group(1))
assert data, "atest decoded no frame"
sys.stdout.buffer.write(data)
' >"$out/direwolf-gen-packets.bin"

node --input-type=module -e "
import { encodeUiFrame, parseCallsign, parsePath } from '$here/../../dist/logic.js';
const f = encodeUiFrame({ source: parseCallsign('N0CALL-1'), destination: parseCallsign('APZ001'),
  path: parsePath('WIDE1-1'), info: ':N0CALL-2 :Over the air from the page{1' });
process.stdout.write(Buffer.from(f));
" >"$tmp/sent.bin"

"$here/../radio/direwolf/run_pair.sh" python3 -c '
import os, sys, termios, tty, select, time
def open_port(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd
a, b = open_port(os.environ["DW_A_PORT"]), open_port(os.environ["DW_B_PORT"])
frame = open(sys.argv[1], "rb").read()
esc = frame.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
os.write(a, b"\xc0\x00" + esc + b"\xc0")
buf = bytearray()
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    r, _, _ = select.select([b], [], [], 0.5)
    if r:
        buf += os.read(b, 4096)
        parts = [p for p in bytes(buf).split(b"\xc0") if p]
        if parts and buf.endswith(b"\xc0"):
            body = parts[0][1:].replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
            open(sys.argv[2], "wb").write(body)
            sys.exit(0)
sys.exit("no frame came out of TNC B")
' "$tmp/sent.bin" "$out/direwolf-over-air.bin"
cmp "$tmp/sent.bin" "$out/direwolf-over-air.bin" && echo "over the air: unchanged"
xxd "$out/direwolf-gen-packets.bin"
xxd "$out/direwolf-over-air.bin"
