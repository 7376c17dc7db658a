"""A small W3C WebDriver client over plain HTTP, and the peers an end-to-end run needs:
a private Xvfb display, the loopback tile server and WebKitWebDriver starting the program.
Every process started here is stopped by the object that started it."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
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


def stop(proc, wait=10):
    """Stops one process this module started: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Xvfb:
    def __init__(self, size="1920x1080x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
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
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            stop(self.proc)
            raise RuntimeError("tile server did not start (is the port free?)")
        self.port = int(line.split()[1])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                stop(self.proc)


class BluezMock:
    """A private D-Bus bus with the BlueZ radio mock (tests/support/bluez_mock) on it."""

    def __init__(self, template):
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.address, self.bus_pid = out[0], int(out[1])
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "-t", template],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while subprocess.run(["gdbus", "introspect", "--system", "-d", "org.bluez", "-o", "/"], env=self.env,
                             capture_output=True).returncode != 0:
            if time.monotonic() > end or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("the BlueZ mock did not start")
            time.sleep(0.1)

    def call(self, method, *args):
        return subprocess.run(["gdbus", "call", "--system", "-d", "org.bluez", "-o", "/", "-m",
                               "org.pelliton.BluezMock." + method, *args], env=self.env, capture_output=True,
                              text=True, check=True, timeout=20).stdout.strip()

    def close(self):
        stop(self.proc)
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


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
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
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
        self.session = Session(base, {"webkitgtk:browserOptions": {"binary": binary, "args": []}})

    def close(self):
        if getattr(self, "session", None):
            self.session.quit()
            self.session = None
        if self.driver.poll() is None:
            # The driver's own process group: itself, the program and the web processes.
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        self.log.close()


def temp_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
