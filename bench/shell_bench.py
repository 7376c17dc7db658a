#!/usr/bin/python3
"""Drives bench/shell_bench.sh: the program and the minimal WebKitGTK peer in one private
Xvfb, alternating round by round, so both see the same machine load.

(a) start-up: wall time from starting the process to the page's load-finished ("loaded" on
    its standard output); then the resident and proportional memory of the program (its
    own process, and with its WebKit processes).
(b) tiles: in-page time for 256 images through `vytile` (tiles cached on disk; each round
    asks with a new query so WebKit's own cache never answers), against the peer, whose
    `vytile` answers from memory with one tile.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import webdriver as wd  # noqa: E402

IDENTIFIER = "com.orvanel.pelliton.desktop"

TILES_JS = ("const t0 = performance.now(); const ps = [];"
            "for (let i = 0; i < 256; i++) { const im = new Image();"
            " ps.push(new Promise(r => { im.onload = () => r(1); im.onerror = () => r(0); }));"
            " im.src = 'vytile://t/usat/8/' + (40 + i % 16) + '/' + (90 + (i >> 4)) + '?r={round}'; }"
            "const ok = (await Promise.all(ps)).reduce((a, b) => a + b, 0);"
            "return (performance.now() - t0).toFixed(3) + ' ' + ok;")


class Proc:
    def __init__(self, argv, env):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, start_new_session=True)

    def expect(self, prefix, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError(f"process ended before '{prefix}'")
            if line.startswith(prefix):
                return line[len(prefix):].strip(), time.monotonic() - self.t0
        raise RuntimeError(f"no '{prefix}' in time")

    def run_js(self, script):
        self.p.stdin.write(script.replace("\n", " ") + "\n")
        self.p.stdin.flush()
        return self.expect("result ")[0]

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, 9)
            self.p.wait()


def tree(pid):
    """pid and every descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    got = {"Rss": 0, "Pss": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":")[0]
                if key in got:
                    got[key] = int(line.split()[1])
    except OSError:
        pass
    return got


def summary(values):
    return f"median {statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--tile-server", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()

    xvfb = wd.Xvfb()
    tiles = wd.TileServerProcess(a.tile_server)
    home = tempfile.mkdtemp(prefix="pelliton-bench-")
    env = dict(os.environ, DISPLAY=xvfb.display, XDG_DATA_HOME=home, PELLITON_BENCH="1", NO_AT_BRIDGE="1",
               GDK_BACKEND="x11")
    env.pop("PELLITON_AUTOMATION", None)
    tile_png = os.path.join(home, "tile.png")
    try:
        # One start of each first: the data directory, the secret and the disk caches exist.
        for argv in ([a.program], [a.peer]):
            p = Proc(argv, env)
            p.expect("loaded")
            p.close()

        # (a) start-up
        prog_s, peer_s, mem = [], [], None
        for _ in range(a.rounds):
            p = Proc([a.program], env)
            prog_s.append(p.expect("loaded")[1])
            if mem is None:
                time.sleep(1)
                own = memory_kib(p.p.pid)
                allp = [memory_kib(q) for q in tree(p.p.pid)]
                mem = (own, {k: sum(m[k] for m in allp) for k in ("Rss", "Pss")}, len(allp))
            p.close()
            q = Proc([a.peer], env)
            peer_s.append(q.expect("loaded")[1])
            q.close()
        ratios = sorted(x / y for x, y in zip(prog_s, peer_s))
        print(f"[a] start-up to load-finished, seconds: program {summary(prog_s)}; peer {summary(peer_s)}")
        print(f"[a] start-up ratio program / minimal WebKitGTK peer: median {statistics.median(ratios):.2f}x "
              f"(min {ratios[0]:.2f}x, max {ratios[-1]:.2f}x; target <= 1.15x)")
        own, total, n = mem
        print(f"[a] memory after start-up: program process RSS {own['Rss'] / 1024:.1f} MiB, "
              f"PSS {own['Pss'] / 1024:.1f} MiB; with its {n - 1} WebKit/helper processes RSS "
              f"{total['Rss'] / 1024:.1f} MiB, PSS {total['Pss'] / 1024:.1f} MiB")

        # (b) tiles
        prog = Proc([a.program], env)
        prog.expect("loaded")
        warm = prog.run_js(TILES_JS.replace("{round}", "0"))
        if not warm.endswith(" 256"):
            raise RuntimeError(f"warm-up round loaded only: {warm}")
        # The peer's one tile: a cached tile of the program.
        cached = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(home, IDENTIFIER, "vytiles"))
                  for f in files]
        shutil.copy(max(cached, key=os.path.getsize), tile_png)
        peer = Proc([a.peer, tile_png], env)
        peer.expect("loaded")
        peer.run_js(TILES_JS.replace("{round}", "0"))
        prog_ms, peer_ms = [], []
        for r in range(1, a.rounds + 1):
            out = prog.run_js(TILES_JS.replace("{round}", str(r))).split()
            if out[1] != "256":
                raise RuntimeError(f"round {r}: the program loaded {out[1]} of 256 tiles")
            prog_ms.append(float(out[0]))
            out = peer.run_js(TILES_JS.replace("{round}", str(r))).split()
            peer_ms.append(float(out[0]))
        prog.close()
        peer.close()
        ratios = sorted(x / y for x, y in zip(prog_ms, peer_ms))
        print(f"[b] 256 tiles in the page, ms: program {summary(prog_ms)}; peer from memory {summary(peer_ms)}")
        print(f"[b] tiles ratio program (disk cache) / peer (memory): median {statistics.median(ratios):.2f}x "
              f"(min {ratios[0]:.2f}x, max {ratios[-1]:.2f}x; target <= 1.3x)")
    finally:
        tiles.close()
        xvfb.close()
        wd.remove(home)


if __name__ == "__main__":
    main()
