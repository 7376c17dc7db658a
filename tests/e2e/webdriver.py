"""A small W3C WebDriver client over plain HTTP, and the peers an end-to-end run needs:
a private Xvfb display, the loopback tile server and WebKitWebDriver starting the program.
Every process started here is stopped by the object that started it, and, should the test
end without that (a signal, an error in a set-up), when the Python process exits."""

import argparse
import atexit
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, base, capabilities, timeout=60):
        self.base = base
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout)
        self.id = value["sessionId"]
        self.set_timeouts(script=30000)

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"null")
            value = (payload or {}).get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def cmd(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.id}{path}", body, timeout)

    def set_timeouts(self, **ms):
        self.cmd("POST", "/timeouts", ms)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """The script's last argument is its callback."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 5)

    def navigate(self, url):
        self.cmd("POST", "/url", {"url": url})

    def refresh(self):
        self.cmd("POST", "/refresh", {})

    def url(self):
        return self.cmd("GET", "/url")

    def screenshot(self, path):
        # The snapshot shows the last frame painted: let the changes just made be painted first.
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=10)
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def wait_for(self, script, *args, timeout=20.0, interval=0.1):
        """Polls `script` (a function body returning a value) until it is truthy."""
        end = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(interval)

    def quit(self):
        try:
            self.cmd("DELETE", "", timeout=20)
        except Exception:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_started = []  # every process started here, with whether it leads a process group of its own


def spawn(args, group=False, **kwargs):
    """Starts a process that stop() or, at the latest, the exit of this process ends."""
    proc = subprocess.Popen(args, start_new_session=group, **kwargs)
    _started.append((proc, group))
    return proc


def stop(proc, wait=10):
    """Stops one process this module started: SIGTERM, then SIGKILL. A group leader's whole
    group gets both, so that nothing of it outlives the leader."""
    if proc is None:
        return
    group = any(p is proc and g for p, g in _started)
    _started[:] = [(p, g) for p, g in _started if p is not proc]

    def send(sig):
        try:
            if group:
                os.killpg(proc.pid, sig)
            elif proc.poll() is None:
                proc.send_signal(sig)
        except ProcessLookupError:
            pass
    if proc.poll() is None or group:
        send(signal.SIGTERM)
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        pass
    send(signal.SIGKILL)
    proc.wait()


_peers = []  # objects whose close() has not run yet, in the order they were made
_dirs = []  # temporary directories made by temp_dir()


def _open(peer):
    _peers.append(peer)


def _closed(peer):
    if peer in _peers:
        _peers.remove(peer)


@atexit.register
def _stop_all():
    # Their own way first (the program quits through its driver), then whatever is left.
    for peer in reversed(list(_peers)):
        try:
            peer.close()
        except Exception:
            pass
    for proc, _ in reversed(list(_started)):
        stop(proc, wait=5)
    for path in _dirs:
        remove(path)


# A test stopped from outside (ctest's time limit, a terminal closed) unwinds like Ctrl-C, so
# that the exit handler above still runs.
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, signal.default_int_handler)


class Xvfb:
    def __init__(self, size="1920x1080x24"):
        r, w = os.pipe()
        self.proc = spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
                          pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    def close(self):
        stop(self.proc)


class TileServerProcess:
    def __init__(self, binary, args=()):
        self.proc = spawn([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            stop(self.proc)
            raise RuntimeError("tile server did not start (is the port free?)")
        self.port = int(line.split()[1])

    def fail(self, failing=True):
        """From now on every tile request fails with 503 (or, with False, tiles come again)."""
        self._say("fail" if failing else "serve")
        self.requests()  # answered once the line before has taken effect

    def requests(self):
        """How many requests the server has had so far."""
        self._say("count")
        words = self.proc.stdout.readline().split()
        if len(words) != 2 or words[0] != "requests":
            raise RuntimeError(f"the tile server answered {words!r}")
        return int(words[1])

    def _say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        # It stops by itself once its input closes.
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        stop(self.proc)
        self.proc.stdout.close()


class BluezMock:
    """A private D-Bus bus with the BlueZ radio mock (tests/support/bluez_mock) on it, and its
    control interface. The bus and the mock are children of this object, stopped by close()."""

    def __init__(self, template, log_path=None):
        import dbus  # python3-dbus comes with python3-dbusmock
        self.log = open(log_path or os.devnull, "ab")
        self.mock = None
        self.bus = spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=self.log, text=True)
        try:
            self.address = self.bus.stdout.readline().strip()
            if not self.address:
                raise RuntimeError("the private bus did not start")
            self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
            self.mock = spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "-t", template],
                                         env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
            self.conn = dbus.bus.BusConnection(self.address)
            end = time.monotonic() + 20
            while not self.conn.name_has_owner("org.bluez"):
                if time.monotonic() > end or self.mock.poll() is not None:
                    raise RuntimeError("the BlueZ mock did not start")
                time.sleep(0.1)
            self.control = dbus.Interface(self.conn.get_object("org.bluez", "/"), "org.pelliton.BluezMock")
        except Exception:
            self.close()
            raise

    def add_radio(self, address, name, adapter="hci0"):
        self.control.AddRadio(adapter, address, name, {}, timeout=20)

    def is_connected(self, address):
        return bool(self.control.IsConnected(address, timeout=20))

    def written(self, address):
        """Every value written to the device's characteristics, in order."""
        return [bytes(v) for v in self.control.Written(address, timeout=20)]

    def send_frame(self, address, frame, chunk=0):
        import dbus
        self.control.SendFrame(address, dbus.ByteArray(bytes(frame)), dbus.UInt32(chunk), timeout=20)

    def close(self):
        conn = getattr(self, "conn", None)
        if conn is not None:
            conn.close()
            self.conn = None
        stop(self.mock)
        stop(self.bus)
        if self.bus.stdout:
            self.bus.stdout.close()
        self.log.close()


class Program:
    """WebKitWebDriver starting the program in a display, with its own data directory."""

    def __init__(self, binary, display, data_home, extra_env=None, log_path=None):
        self.port = free_port()
        env = dict(os.environ)
        env.update({"DISPLAY": display, "XDG_DATA_HOME": data_home, "PELLITON_AUTOMATION": "1",
                    "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"})
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env or {})
        self.log = open(log_path or os.devnull, "ab")
        # A session of its own, so the program and its web processes go with the driver.
        self.driver = spawn(["WebKitWebDriver", f"--port={self.port}"], group=True, env=env,
                            stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        _open(self)
        base = f"http://127.0.0.1:{self.port}"
        end = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > end:
                    self.close()
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)
        try:
            self.session = Session(base, {"webkitgtk:browserOptions": {"binary": binary, "args": []}})
        except BaseException:
            self.close()
            raise

    def close(self):
        _closed(self)
        if self.session:
            self.session.quit()
            self.session = None
        # The driver's own process group: itself, the program and the web processes.
        stop(self.driver)
        self.log.close()


class SaveDialog:
    """The program's GTK save dialog on a display, driven as a person would with xdotool."""

    TITLE = "^Save File$"

    def __init__(self, display, timeout=20):
        self.env = dict(os.environ, DISPLAY=display)
        end = time.monotonic() + timeout
        while True:
            found = self._xdotool("search", "--onlyvisible", "--name", self.TITLE, check=False).split()
            if found:
                self.window = found[0]
                break
            if time.monotonic() > end:
                raise AssertionError("the save dialog did not open")
            time.sleep(0.2)
        time.sleep(0.5)  # let it take its first input

    def _xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=check,
                              timeout=30).stdout

    def save_as(self, path):
        """Types a full path into the name field and confirms."""
        self._xdotool("windowfocus", "--sync", self.window, "key", "--clearmodifiers", "ctrl+a",
                      "type", "--delay", "10", path)
        self._xdotool("key", "--clearmodifiers", "Return")

    def cancel(self):
        self._xdotool("windowfocus", "--sync", self.window, "key", "--clearmodifiers", "Escape")


def temp_dir(prefix):
    """A new directory, removed on exit at the latest (after the processes above are stopped)."""
    path = tempfile.mkdtemp(prefix=prefix)
    _dirs.append(path)
    return path


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def parse_args(*options):
    """The end-to-end scripts' command line: --program and --out, the given options (all
    required), and what is left over for unittest."""
    p = argparse.ArgumentParser()
    for option in ("--program", *options, "--out"):
        p.add_argument(option, required=True)
    args, rest = p.parse_known_args()
    args.program = os.path.abspath(args.program)
    return args, [sys.argv[0]] + rest
