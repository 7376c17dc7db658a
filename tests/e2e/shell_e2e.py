#!/usr/bin/python3
"""End-to-end tests of the real program: WebKitWebDriver starts it in a private Xvfb with a
data directory of its own, the tile services pointing at the loopback tile server, and the
tests drive its page: bridge messages in, page callbacks out, tiles through `vytile`, the
real save dialog typed into with xdotool.

    shell_e2e.py --program build/test/pelliton --tile-server build/test/tests/e2e/e2e_tile_server \
                 --out build/test/e2e [unittest args]
"""

import base64
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver as wd  # noqa: E402

ARGS = None
IDENTIFIER = "com.orvanel.pelliton.desktop"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MOCK = os.path.join(ROOT, "tests", "support", "bluez_mock", "bluez_radio_mock.py")
RADIO = "38:D2:00:01:02:03"


# Records every page callback, then hands it on to the page's own.
HOOKS = r"""
if (!window.__e2e) {
  window.__e2e = { tile: [], file: [], radio: [] };
  for (const [name, key] of [['__tileEvent', 'tile'], ['__fileEvent', 'file'], ['__radioEvent', 'radio']]) {
    const page = window[name];
    window[name] = function () {
      window.__e2e[key].push(Array.from(arguments));
      if (typeof page === 'function') { try { page.apply(this, arguments); } catch (e) {} }
    };
  }
}
return true;
"""

FETCH = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (const u of arguments[0]) {
    try {
      const r = await fetch(u, { cache: 'no-store' });
      const b = new Uint8Array(await r.arrayBuffer());
      out.push({ status: r.status, type: r.headers.get('content-type'), cache: r.headers.get('cache-control'),
                 bytes: b.length, head: Array.from(b.slice(0, 4)) });
    } catch (e) { out.push({ error: String(e) }); }
  }
  done(out);
})();
"""

INVOKE = r"""
const done = arguments[arguments.length - 1];
window.__pellitonInvoke(arguments[0], arguments[1]).then(v => done({ ok: v }), e => done({ err: String(e) }));
"""


def post(session, channel, msg):
    session.execute(HOOKS)
    session.execute("window.webkit.messageHandlers[arguments[0]].postMessage(arguments[1]); return true;",
                    channel, msg)


def events(session, kind):
    return session.execute("return window.__e2e[arguments[0]];", kind)


def wait_events(session, kind, pred, timeout=30):
    end = time.monotonic() + timeout
    while True:
        got = events(session, kind)
        if pred(got):
            return got
        if time.monotonic() > end:
            raise AssertionError(f"no matching {kind} callbacks; got {got}")
        time.sleep(0.1)


def wait_page(session):
    session.wait_for("return document.readyState === 'complete' && window.__vyDesktopReady === true", timeout=60)
    session.execute(HOOKS)


class Shell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data_home = wd.temp_dir("pelliton-e2e-")
        cls.cache_home = os.path.join(cls.data_home, "cache-home")
        # A FIFO where the secret belongs: start-up must neither wait for a writer nor keep it.
        os.makedirs(os.path.join(cls.data_home, IDENTIFIER))
        os.mkfifo(os.path.join(cls.data_home, IDENTIFIER, "secret"), 0o600)
        cls.xvfb = wd.Xvfb()
        cls.tiles = None
        cls.program = None
        cls.bluez = None
        try:
            cls.tiles = wd.TileServerProcess(ARGS.tile_server)
            os.makedirs(ARGS.out, exist_ok=True)
            extra = {"XDG_CACHE_HOME": cls.cache_home}
            if os.path.exists(MOCK):
                # The program's Bluetooth central finds BlueZ (the mock) on this private bus.
                cls.bluez = wd.BluezMock(MOCK, log_path=os.path.join(ARGS.out, "shell-bluez-mock.log"))
                cls.bluez.add_radio(RADIO, "UV-PRO")
                extra["DBUS_SYSTEM_BUS_ADDRESS"] = cls.bluez.address
            cls.program = wd.Program(ARGS.program, cls.xvfb.display, cls.data_home, extra_env=extra,
                                     log_path=os.path.join(ARGS.out, "program.log"))
            cls.s = cls.program.session
            wait_page(cls.s)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.program:
            cls.program.close()
        if cls.tiles:
            cls.tiles.close()
        if cls.bluez:
            cls.bluez.close()
        cls.xvfb.close()
        wd.remove(cls.data_home)

    def plain_document(self):
        """A document of the bundle's origin without the page's content security policy (a
        path the bundle doesn't hold), from which fetch() may read `vytile` answers."""
        self.s.navigate("app://localhost/e2e-no-such-file")
        self.s.wait_for("return document.readyState === 'complete' && location.pathname === '/e2e-no-such-file'")

    def back_to_page(self):
        self.s.navigate("app://localhost/index.html")
        wait_page(self.s)

    def app_dir(self):
        return os.path.join(self.data_home, IDENTIFIER)

    # ---- initialisation script ----

    def test_init_script_globals_and_reload(self):
        read = """return { ready: window.__vyDesktopReady, desktop: window.__vyDesktop, secret: window.__vySecret,
                           handlers: Object.keys(window.webkit.messageHandlers),
                           scheme: window.VYNativeTiles && typeof window.VYNativeTiles.scheme === 'function'
                                   ? window.VYNativeTiles.scheme('usat') : null };"""
        first = self.s.execute(read)
        with open(os.path.join(self.app_dir(), "secret")) as f:
            stored = f.read()
        self.assertTrue(first["ready"])
        self.assertEqual(first["desktop"], {"platform": "linux"})
        self.assertRegex(first["secret"], r"^[0-9a-f]{64}$")
        self.assertEqual(first["secret"], stored)
        self.assertEqual(first["handlers"], ["ipc", "tiles", "vyNotify", "radio", "files"])
        if first["scheme"] is not None:
            self.assertEqual(first["scheme"], "vytile://t/usat/{z}/{x}/{y}")
        mode = os.stat(os.path.join(self.app_dir(), "secret")).st_mode & 0o777
        self.assertEqual(mode & 0o077, 0, "the secret file is readable by others")

        self.s.execute("window.__e2eMark = 1; return true;")
        self.s.refresh()
        wait_page(self.s)
        again = self.s.execute("return Object.assign(" + read[len("return "):-1] + ", { mark: window.__e2eMark });")
        self.assertIsNone(again.get("mark"), "the reload kept the old document")
        for key in ("ready", "desktop", "secret", "handlers", "scheme"):
            self.assertEqual(again[key], first[key], key)
        with open(os.path.join(self.app_dir(), "secret")) as f:
            self.assertEqual(f.read(), stored)

    def test_data_directory_files_and_web_view_storage(self):
        secret = os.path.join(self.app_dir(), "secret")
        self.assertTrue(stat.S_ISREG(os.lstat(secret).st_mode), "the FIFO at `secret` was not replaced")
        # What the page stores, and the web view's caches, under the program's own identifier,
        # owner-only; nothing under the program file's name.
        self.s.execute("localStorage.setItem('e2e-kept', 'yes'); return true;")
        for d in (os.path.join(self.app_dir(), "webview"), os.path.join(self.cache_home, IDENTIFIER)):
            self.assertTrue(os.path.isdir(d), d)
            self.assertEqual(os.stat(d).st_mode & 0o777, 0o700, d)
        for home in (self.data_home, self.cache_home):
            self.assertFalse(os.path.exists(os.path.join(home, "pelliton")), f"web view storage in {home}/pelliton")

    # ---- tiles ----

    def test_vytile_answers_seen_from_the_page(self):
        self.plain_document()
        self.addCleanup(self.back_to_page)
        got = self.s.execute_async(FETCH, [
            "vytile://t/usat/5/10/12",
            "vytile://t/usat/15/10240/12288",   # fetched, and so cached as an ordinary tile
            "vytile://t/usat/16/20481/24577",   # the service has no z 16: an enlargement of z 15
            "vytile://t/nosuch/1/1/1",
            "vytile://t/usat/5/10",
        ])
        png = [0x89, 0x50, 0x4E, 0x47]
        self.assertEqual(got[0], {"status": 200, "type": "image/png", "cache": "max-age=31536000",
                                  "bytes": got[0]["bytes"], "head": png})
        self.assertEqual(got[1]["status"], 200)
        self.assertEqual(got[2]["status"], 200)
        self.assertEqual(got[2]["cache"], "no-store")
        self.assertIn(got[2]["type"], ("image/png", "image/jpeg"))
        self.assertGreater(got[2]["bytes"], 100)
        self.assertEqual(got[3]["status"], 404)
        self.assertEqual(got[3]["bytes"], 0)
        self.assertEqual(got[4]["status"], 404)

    def test_vytile_request_cancelled_by_the_page(self):
        # Requests the page abandons are answered later without harm, and the next ones work.
        self.plain_document()
        self.addCleanup(self.back_to_page)
        self.s.execute_async(r"""
            const done = arguments[arguments.length - 1];
            const ctl = new AbortController();
            const pending = [];
            for (let i = 0; i < 20; i++)
              pending.push(fetch('vytile://t/usat/9/' + (300 + i) + '/200', { signal: ctl.signal }).catch(() => 0));
            for (let i = 0; i < 20; i++) { const im = new Image(); im.src = 'vytile://t/usat/9/' + (400 + i) + '/200'; im.src = ''; }
            ctl.abort();
            Promise.all(pending).then(() => done(true));""")
        time.sleep(1)
        got = self.s.execute_async(FETCH, ["vytile://t/usat/9/300/200", "vytile://t/usat/9/401/200"])
        self.assertEqual([g["status"] for g in got], [200, 200])

    def test_tiles_cache_with_progress_and_done(self):
        coords = [f"7/{20 + i}/40" for i in range(12)] + ["16/1/1"]  # the last one can't be had
        post(self.s, "tiles", {"op": "cache", "reqId": 41, "base": "usat", "coords": coords})
        got = wait_events(self.s, "tile", lambda e: any(x[0] == 41 and x[1] == "done" for x in e))
        mine = [x for x in got if x[0] == 41]
        progress = [x[2] for x in mine if x[1] == "progress"]
        self.assertEqual(mine[-1][1], "done", "done comes after every progress")
        self.assertEqual(mine[-1][2], {"failed": 1, "noImagery": 0, "saved": 12})
        self.assertEqual(sorted(p["done"] for p in progress), [12, 13])
        self.assertTrue(all(p["total"] == 13 for p in progress))
        self.assertEqual(max(progress, key=lambda p: p["done"])["failed"], 1)
        saved = os.path.join(self.app_dir(), "vytiles", "_saved")
        self.assertTrue(os.path.isdir(saved), "no pinned tiles on disk")

    def test_tiles_info_and_clear(self):
        self.s.execute_async(r"""
            const done = arguments[arguments.length - 1];
            const im = new Image(); im.onload = () => done(true); im.onerror = () => done(false);
            im.src = 'vytile://t/usat/6/3/3';""")
        post(self.s, "tiles", {"op": "info", "reqId": 51})
        info = wait_events(self.s, "tile", lambda e: any(x[0] == 51 for x in e))
        before = [x for x in info if x[0] == 51][0]
        self.assertEqual(before[1], "done")
        self.assertGreater(before[2]["count"], 0)
        self.assertGreater(before[2]["bytes"], 0)
        post(self.s, "tiles", {"op": "clear", "reqId": 52})
        cleared = wait_events(self.s, "tile", lambda e: any(x[0] == 52 for x in e))
        self.assertEqual([x for x in cleared if x[0] == 52][0][1:], ["done", {"ok": True}])
        post(self.s, "tiles", {"op": "info", "reqId": 53})
        after = wait_events(self.s, "tile", lambda e: any(x[0] == 53 for x in e))
        self.assertEqual([x for x in after if x[0] == 53][0][2], {"bytes": 0, "count": 0})

    def test_screenshot_with_tiles(self):
        # A grid of tiles through `vytile` over the page, to look at.
        self.s.execute_async(r"""
            const done = arguments[arguments.length - 1];
            const box = document.createElement('div');
            box.id = 'e2e-tiles';
            box.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;line-height:0;width:1024px;background:#fff';
            const loads = [];
            for (let y = 0; y < 3; y++) for (let x = 0; x < 4; x++) {
              const im = new Image(256, 256);
              loads.push(new Promise(r => { im.onload = () => r(true); im.onerror = () => r(false); }));
              im.src = 'vytile://t/usat/4/' + (2 + x) + '/' + (5 + y);
              box.appendChild(im);
            }
            document.body.appendChild(box);
            Promise.all(loads).then(done);""")
        path = os.path.join(ARGS.out, "tiles.png")
        self.s.screenshot(path)
        print(f"\nscreenshot of the page with tiles: {path}", file=sys.stderr)
        loaded = self.s.execute("return Array.from(document.querySelectorAll('#e2e-tiles img')).map(i => i.naturalWidth);")
        self.s.execute("document.getElementById('e2e-tiles').remove(); return true;")
        self.assertEqual(loaded, [256] * 12)

    # ---- files ----

    def test_files_save_through_the_dialog(self):
        content = bytes(range(256)) * 3
        target = os.path.join(self.data_home, "saved card.pdf")
        post(self.s, "files", {"op": "save", "reqId": 61, "name": "card:1.pdf",
                               "data": base64.b64encode(content).decode()})
        wd.SaveDialog(self.xvfb.display).save_as(target)
        got = wait_events(self.s, "file", lambda e: any(x[0] == 61 for x in e))
        self.assertEqual([x for x in got if x[0] == 61][0], [61, True, target])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), content)

        post(self.s, "files", {"reqId": 62, "name": "other.pdf", "data": "aGVsbG8="})
        wd.SaveDialog(self.xvfb.display).cancel()
        got = wait_events(self.s, "file", lambda e: any(x[0] == 62 for x in e))
        self.assertEqual([x for x in got if x[0] == 62][0], [62, False, "Not saved."])

        post(self.s, "files", {"reqId": 63, "data": "not base64!"})
        got = wait_events(self.s, "file", lambda e: any(x[0] == 63 for x in e))
        self.assertEqual([x for x in got if x[0] == 63][0], [63, False, "Nothing to save."])

    # ---- radio ----

    def test_radio_connect_send_and_receive(self):
        self.assertIsNotNone(self.bluez, "the BlueZ mock did not start")
        post(self.s, "radio", {"op": "connect"})
        got = wait_events(self.s, "radio", lambda e: any(x[0] == "status" and x[1]["connected"] for x in e),
                          timeout=90)
        statuses = [x[1] for x in got if x[0] == "status"]
        linked = [st for st in statuses if st["connected"]]
        self.assertEqual(linked[0]["text"], "Radio connected: UV-PRO.")
        self.assertTrue(any("\u2026" in st["text"] for st in statuses if not st["connected"]),
                        f"no status text while connecting: {statuses}")
        self.assertTrue(self.bluez.is_connected(RADIO))

        before = self.bluez.written(RADIO)
        frame = bytes(range(1, 40))
        post(self.s, "radio", {"op": "send", "frame": base64.b64encode(frame).decode()})
        end = time.monotonic() + 20
        while self.bluez.written(RADIO) == before:
            self.assertLess(time.monotonic(), end, "nothing was written to the radio")
            time.sleep(0.2)

        incoming = bytes(range(100, 160))
        self.bluez.send_frame(RADIO, incoming)
        got = wait_events(self.s, "radio", lambda e: any(x[0] == "rx" for x in e))
        rx = [x[1] for x in got if x[0] == "rx"]
        self.assertEqual(base64.b64decode(rx[0]["frame"]), incoming)
        post(self.s, "radio", {"op": "disconnect"})

    def test_bridge_message_nested_deep(self):
        # The argument object adds a level around msg; the page may post any JSON value.
        for depth in (127, 1000):
            got = self.s.execute_async(r"""
                const done = arguments[arguments.length - 1];
                let msg = {op: 'connect-not'};
                for (let i = 1; i < arguments[0]; i++) msg = [msg];
                window.__pellitonInvoke('bridge', {channel: 'radio', msg}).then(v => done({ok: v}), e => done({err: String(e)}));
                """, depth)
            self.assertEqual(got, {"ok": None}, depth)

    # ---- plugin commands ----

    def test_plugin_commands_allowed_and_refused(self):
        title = self.s.execute_async(INVOKE, "plugin:window|title", {})
        self.assertEqual(title, {"ok": "Pelliton"})
        name = self.s.execute_async(INVOKE, "plugin:app|name", {})
        self.assertEqual(name, {"ok": "Pelliton"})
        refused = self.s.execute_async(INVOKE, "plugin:window|set_title", {"value": "x"})
        self.assertIn("not allowed", refused.get("err", ""))
        dialog = self.s.execute_async(INVOKE, "plugin:dialog|save", {})
        self.assertIn("not allowed", dialog.get("err", ""))
        tray = self.s.execute_async(INVOKE, "plugin:tray|new", {})
        self.assertIn("tray.new", tray.get("err", ""))
        other = self.s.execute_async(INVOKE, "no_such_command", {})
        self.assertIn("not found", other.get("err", ""))

    # ---- safe forms ----

    def test_navigation_to_a_remote_origin_is_refused(self):
        self.s.execute("window.__e2eStay = 7; location.href = 'https://example.invalid/elsewhere'; return true;")
        time.sleep(2)
        self.assertTrue(self.s.url().startswith("app://localhost/"))
        self.assertEqual(self.s.execute("return window.__e2eStay;"), 7)
        opened = self.s.execute("return window.open('https://example.invalid/') === null;")
        self.assertTrue(opened)

    def test_invocation_from_a_frame_is_rejected(self):
        got = self.s.execute_async(r"""
            const done = arguments[arguments.length - 1];
            const f = document.createElement('iframe');
            f.srcdoc = '<p>frame</p>';
            f.onload = () => {
              const h = f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers.ipc;
              if (!h) return done('no handler in the frame');
              h.postMessage({ cmd: 'bridge', args: { channel: 'tiles', msg: { op: 'info', reqId: 71 } } })
               .then(v => done('answered ' + v), e => done('rejected ' + e));
              f.remove();
            };
            document.body.appendChild(f);""")
        self.assertTrue(got == "no handler in the frame" or got.startswith("rejected"), got)
        time.sleep(1)
        self.assertFalse(any(x[0] == 71 for x in events(self.s, "tile")))


def main():
    global ARGS
    ARGS, argv = wd.parse_args("--tile-server")
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
