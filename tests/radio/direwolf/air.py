#!/usr/bin/python3
"""Simulated radio channel between two Dire Wolf instances A and B.

Each instance writes its transmit audio (S16_LE mono, only while it transmits) into the
FIFO <dir>/<X>.tx and reads its receive audio from <dir>/<X>.rx. Dire Wolf's receiver needs
a continuous sample stream (with gaps its carrier detect stays "busy" after the last frame
and it never transmits again), so this paces audio in real time and fills with silence:
A.tx -> B.rx and B.tx -> A.rx, no self-hearing, like half-duplex radios.

Transmitted audio is never dropped: a receiver that is slow to read (a loaded machine)
gets it late, not cut. Only the filling silence gives way to it.

Usage: air.py DIR [RATE] [GAIN]
"""
import array
import fcntl
import os
import sys
import time

directory = sys.argv[1]
RATE = int(sys.argv[2]) if len(sys.argv) > 2 else 44100
GAIN = float(sys.argv[3]) if len(sys.argv) > 3 else 0.3  # a moderate audio level
TICK = 0.01
CHUNK = int(RATE * TICK) * 2  # bytes per tick


def fifo(name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        os.mkfifo(path, 0o600)
    # Read-write: never blocks at open and never reads end-of-file.
    return os.open(path, os.O_RDWR | os.O_NONBLOCK)


tx = {'A': fifo('A.tx'), 'B': fifo('B.tx')}
rx = {'A': fifo('A.rx'), 'B': fifo('B.rx')}
# Small receive pipes: a full 64 KiB pipe would add about 0.74 s of latency.
for fd in rx.values():
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
pending = {'A': bytearray(), 'B': bytearray()}  # transmitted, not yet on the air
unsent = {'A': bytearray(), 'B': bytearray()}   # on the air, not yet taken by the receiver
route = {'A': 'B', 'B': 'A'}
silence = bytes(CHUNK)
open(os.path.join(directory, 'air.ready'), 'w').close()

t_next = time.monotonic()
while True:
    for src, dst in route.items():
        try:
            while True:
                data = os.read(tx[src], 65536)
                if not data:
                    break
                pending[src] += data
        except BlockingIOError:
            pass
        if pending[src]:
            chunk = bytes(pending[src][:CHUNK]).ljust(CHUNK, b'\0')
            del pending[src][:CHUNK]
            if GAIN != 1.0:
                samples = array.array('h', chunk)
                chunk = array.array('h', (int(s * GAIN) for s in samples)).tobytes()
            unsent[dst] += chunk
        elif not unsent[dst]:
            # Silence only while the receiver keeps up: one tick of it at most waits.
            unsent[dst] += silence
        try:
            while unsent[dst]:
                n = os.write(rx[dst], unsent[dst])
                del unsent[dst][:n]
        except BlockingIOError:
            pass  # the receiver's pipe is full: the rest waits for the next tick
    t_next += TICK
    time.sleep(max(0.0, t_next - time.monotonic()))
