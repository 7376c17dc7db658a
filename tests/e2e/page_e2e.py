#!/usr/bin/python3
"""End-to-end tests of the program's own page, used as a person would: the real program under
Xvfb at its minimum window size, driven through WebKitWebDriver by clicks and keys on the
page's controls; tiles from the loopback tile server through `vytile`; a BlueZ mock radio on
a private bus; the real save dialog typed into with xdotool; the saved PDF read back with
pdftotext. Screenshots of the main states go to the output folder.

The tests share one program run and build on each other's state, so they run in name order.

    page_e2e.py --program build/test/pelliton --tile-server build/test/tests/e2e/e2e_tile_server \
                --bluez-template tests/support/bluez_mock/bluez_radio_mock.py --out build/test/e2e
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver as wd  # noqa: E402

ARGS = None
IDENTIFIER = "com.orvanel.pelliton.desktop"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ARROW_RIGHT, ARROW_DOWN, ESCAPE, TAB, ENTER = "\ue014", "\ue015", "\ue00c", "\ue004", "\ue007"
RADIO = "38:D2:00:01:02:03"
WINDOW = (960, 640)  # the program's minimum window size
# Zoom levels from this one up answer slowly, so that a save's progress can be seen.
SLOW_ZOOM = 14
SLOW_MS = 150

# A view of a few tiles at zoom 12 (the page remembers the last view in its storage).
VIEW = {"lat": 44.2706, "lng": -71.3033, "zoom": 12}


# Records the page's uncaught script errors and content security policy violations.
WATCH_FAULTS = r"""
if (!window.__e2eFaults) {
  const faults = window.__e2eFaults = [];
  window.addEventListener('error', (e) => faults.push(`error: ${e.message} at ${e.filename}:${e.lineno}`));
  window.addEventListener('unhandledrejection', (e) => faults.push(`unhandled rejection: ${e.reason}`));
  document.addEventListener('securitypolicyviolation',
                            (e) => faults.push(`policy: ${e.violatedDirective} refused ${e.blockedURI}`));
}
return true;
"""


def ax25_ui(source, destination, info, path=()):
    """An AX.25 UI command frame, written out here apart from the page's own encoder."""
    def address(text, command, last):
        call, _, ssid = text.partition("-")
        out = bytes(ord(c) << 1 for c in call.ljust(6))
        return out + bytes([(0x80 if command else 0) | 0x60 | (int(ssid or 0) << 1) | (1 if last else 0)])
    frame = address(destination, True, False) + address(source, False, not path)
    for i, digi in enumerate(path):
        frame += address(digi, False, i == len(path) - 1)
    return frame + b"\x03\xf0" + info.encode()


def colours_of_first_image(pdf):
    """The colours of the PDF's first image, each channel cut to 3 bits."""
    folder = wd.temp_dir("pelliton-pdf-images-")
    subprocess.run(["pdfimages", "-l", "1", pdf, os.path.join(folder, "img")], check=True, timeout=30)
    with open(os.path.join(folder, "img-000.ppm"), "rb") as f:
        data = f.read()
    # Binary PPM: "P6", width, height, maximum value, each after white space, one more white
    # space character, then the RGB bytes.
    head = re.match(rb"P6\s+\d+\s+\d+\s+255\s", data)
    assert head, data[:20]
    pixels = data[head.end():]
    return {(pixels[i] >> 5, pixels[i + 1] >> 5, pixels[i + 2] >> 5) for i in range(0, len(pixels) - 2, 3)}


def count_of(text):
    """The leading count of a text such as "1,234 tiles."."""
    return int(re.match(r"^([\d,]+)", text).group(1).replace(",", ""))


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.data_home = wd.temp_dir("pelliton-page-e2e-")
        cls.xvfb = wd.Xvfb("1280x800x24")
        cls.tiles = cls.radio = cls.program = None
        try:
            cls.tiles = wd.TileServerProcess(ARGS.tile_server, ["--slow-from-zoom", str(SLOW_ZOOM), str(SLOW_MS)])
            cls.radio = wd.BluezMock(ARGS.bluez_template, log_path=os.path.join(ARGS.out, "page-bluez-mock.log"))
            cls.radio.add_radio(RADIO, "UV-PRO")
            cls.program = wd.Program(ARGS.program, cls.xvfb.display, cls.data_home,
                                     extra_env={"DBUS_SYSTEM_BUS_ADDRESS": cls.radio.address},
                                     log_path=os.path.join(ARGS.out, "page-program.log"))
            cls.s = cls.program.session
            cls.s.cmd("POST", "/window/rect", {"width": WINDOW[0], "height": WINDOW[1]})
            cls.wait_page()
            # Start from a known view, as if the user had left the map there.
            cls.s.execute("localStorage.setItem('pelliton.view', JSON.stringify(arguments[0])); return true;", VIEW)
            cls.s.refresh()
            cls.wait_page()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.program, cls.radio, cls.tiles):
            if peer:
                peer.close()
        cls.xvfb.close()
        wd.remove(cls.data_home)

    @classmethod
    def wait_page(cls):
        cls.s.wait_for("return document.readyState === 'complete' && window.__vyDesktopReady === true"
                       " && !!window.VYPage;", timeout=60)
        cls.s.execute(WATCH_FAULTS)

    def tearDown(self):
        # Whatever the test did, the page raised no script error and broke no rule of its policy.
        self.assertEqual(self.s.execute("return window.__e2eFaults;"), [])

    # ---- helpers ----

    def text(self, element_id):
        return self.s.execute("return document.getElementById(arguments[0]).textContent.trim();", element_id)

    def wait_text(self, element_id, pattern, timeout=30):
        end = time.monotonic() + timeout
        while True:
            got = self.text(element_id)
            if re.search(pattern, got):
                return got
            if time.monotonic() > end:
                raise AssertionError(f"#{element_id} never matched {pattern!r}; it says {got!r}")
            time.sleep(0.1)

    def find(self, css):
        return self.s.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click_css(self, css):
        self.s.cmd("POST", f"/element/{self.find(css)}/click", {})

    def click(self, element_id):
        self.click_css(f"#{element_id}")

    def choose(self, select_id, value):
        self.click_css(f"#{select_id} option[value='{value}']")
        self.assertEqual(self.s.execute("return document.getElementById(arguments[0]).value;", select_id), value)

    def type_into(self, element_id, text):
        el = self.find(f"#{element_id}")
        self.s.cmd("POST", f"/element/{el}/clear", {})
        if text:
            self.s.cmd("POST", f"/element/{el}/value", {"text": text})

    def keys(self, *names):
        """Presses keys, one after another, in whatever has the focus."""
        steps = []
        for k in names:
            steps += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        self.s.cmd("DELETE", "/actions")

    def settle(self):
        """Waits until the map has stopped moving."""
        self.s.wait_for("""const m = window.VYPage.map;
                           return !m._panAnim?._inProgress && !m._animatingZoom &&
                                  !document.querySelector('.leaflet-zoom-anim');""")
        time.sleep(0.4)

    def show(self, element_id):
        """Scrolls the side panel to a section, as the user would to look at it."""
        self.s.execute("document.getElementById(arguments[0]).scrollIntoView({block: 'start'}); return true;",
                       element_id)

    def shot(self, name):
        path = os.path.join(ARGS.out, name)
        self.s.screenshot(path)
        print(f"\nscreenshot: {path}", file=sys.stderr)

    def loaded_tiles(self):
        return self.s.execute("""return Array.from(document.querySelectorAll('#map img.leaflet-tile-loaded'))
                                 .filter(i => i.complete && i.naturalWidth === 256).map(i => i.getAttribute('src'));""")

    def wait_tiles(self, pattern, timeout=30, besides=()):
        end = time.monotonic() + timeout
        while True:
            tiles = [t for t in self.loaded_tiles() if re.match(pattern, t) and t not in besides]
            if tiles:
                return tiles
            if time.monotonic() > end:
                raise AssertionError(f"no tile like {pattern} loaded; loaded: {self.loaded_tiles()}")
            time.sleep(0.2)

    def bar(self, css="#saves .save"):
        """A save's bar as the user sees it: tiles saved, failed and in all, and the widths of
        its saved and failed parts as fractions of the whole bar."""
        return self.s.execute("""const b = document.querySelector(arguments[0] + ' .save-bar');
                                 const whole = b.clientWidth;
                                 const part = (c) => b.querySelector(c).getBoundingClientRect().width / whole;
                                 const failed = /, ([\\d,]+) failed$/.exec(b.getAttribute('aria-valuetext'));
                                 return {saved: Number(b.getAttribute('aria-valuenow')),
                                         failed: failed ? Number(failed[1].replace(/,/g, '')) : 0,
                                         total: Number(b.getAttribute('aria-valuemax')),
                                         ok: part('.bar-ok'), bad: part('.bar-failed')};""", css)

    def files_below(self, *parts):
        root = os.path.join(self.data_home, IDENTIFIER, "vytiles", *parts)
        return sorted(os.path.relpath(os.path.join(d, f), root)
                      for d, _, fs in os.walk(root) for f in fs if f.endswith(".tile"))

    # ---- the map ----

    def test_1_map_shows_tiles_and_follows_pan_and_zoom(self):
        self.assertEqual(self.s.execute("return [window.innerWidth, window.innerHeight];"), list(WINDOW))
        self.assertEqual(self.s.execute("return window.VYNativeTiles.scheme('utopo');"),
                         "vytile://t/utopo/{z}/{x}/{y}")
        first = self.wait_tiles(r"^vytile://t/utopo/12/\d+/\d+$")
        self.assertRegex(self.text("view-readout"), r"^Centre 44\.27060° N, 71\.30330° W · zoom 12$")
        # Every tile of the view loaded and faded in, before the picture is taken.
        self.s.wait_for("""return Array.from(document.querySelectorAll('#map img.leaflet-tile'))
                           .every(i => i.classList.contains('leaflet-tile-loaded') &&
                                       getComputedStyle(i).opacity === '1');""")
        self.shot("page-map-with-tiles.png")
        # The tiles came from the tile server through the program's cache.
        cached = self.files_below("utopo")
        self.assertTrue(any(c.startswith("12" + os.sep) for c in cached), cached)
        # The cache panel counted them by itself, nobody pressed Count.
        self.s.wait_for("""const m = /^([\\d,]+) tiles?, [\\d.]+ k?B of tile data\\.$/
                                     .exec(document.getElementById('cache-info').textContent);
                           return m && Number(m[1].replace(/,/g, '')) === arguments[0];""", len(self.files_below()))

        # Pan with the keyboard: new columns come in.
        self.click("map")
        self.keys(*[ARROW_RIGHT] * 4)
        self.settle()
        self.wait_tiles(r"^vytile://t/utopo/12/", besides=first)
        self.assertNotIn("71.30330° W", self.text("view-readout"))
        # Zoom in with the keyboard, out with the zoom button.
        self.keys("+")
        self.wait_text("view-readout", r"zoom 13$")
        self.wait_tiles(r"^vytile://t/utopo/13/")
        self.click_css(".leaflet-control-zoom-out")
        self.wait_text("view-readout", r"zoom 12$")
        self.settle()

        # Another source: its tiles come through its own cache key.
        self.choose("source", "esat")
        self.wait_tiles(r"^vytile://t/esat/12/")
        self.assertIn("Esri", self.text("map").split("Leaflet")[-1])
        self.choose("source", "utopo")
        self.wait_tiles(r"^vytile://t/utopo/12/")

    # ---- saving offline and the cache panel ----

    def test_2_save_offline_shows_progress_then_the_report(self):
        self.choose("levels", "2")  # zoom 12 to 14
        count = count_of(self.wait_text("tile-count", r"^[\d,]+ tiles\.$"))
        self.assertGreater(count, 30)
        self.click("save-offline")
        # The bar moves while the slow zoom level comes in.
        info_before = count_of(self.text("cache-info"))
        moving = self.s.wait_for("""const b = document.querySelector('#saves .save-bar');
                                   const [now, max] = b ? [b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuemax')]
                                                        .map(Number) : [0, 0];
                                   return now > 0 && now < max ? [now, max] : null;""")
        self.assertEqual(moving[1], count)
        self.assertRegex(self.s.execute("return document.querySelector('#saves .save-status').textContent;"),
                         rf"^[\d,]+ of {count:,} done\.$")
        self.show("offline")
        self.shot("page-save-in-progress.png")
        status = self.s.wait_for("""const s = document.querySelector('#saves .save.finished .save-status');
                                   return s && s.textContent;""", timeout=60)
        self.assertEqual(status, f"Saved {count:,}.")
        self.assertEqual(len(self.files_below("_saved", "utopo")), count)
        bar = self.bar()
        self.assertEqual((bar["saved"], bar["failed"], bar["total"]), (count, 0, count))
        self.assertAlmostEqual(bar["ok"], 1, delta=0.01)
        self.assertEqual(bar["bad"], 0)
        # The cache panel counts again by itself after a save: the pinned copies are in it.
        self.s.wait_for("""const m = /^([\\d,]+) tiles, [\\d.]+ (kB|MB) of tile data\\.$/
                                     .exec(document.getElementById('cache-info').textContent);
                           return m && Number(m[1].replace(/,/g, '')) >= arguments[0];""", info_before + count)

    def test_2a_large_saves_ask_first_and_huge_ones_are_refused(self):
        saves = self.s.execute("return document.querySelectorAll('#saves .save').length;")
        self.choose("levels", "6")  # zoom 12 to 18
        refused = self.wait_text("tile-count", r"too many")
        self.assertRegex(refused, r"^[\d,]+ tiles: too many\. Zoom in or choose fewer levels \(at most 20,000\)\.$")
        self.assertGreater(count_of(refused), 20000)
        self.assertTrue(self.s.execute("return document.getElementById('save-offline').disabled;"))

        self.choose("levels", "5")  # zoom 12 to 17
        large = self.wait_text("tile-count", r"large download")
        count = count_of(large)
        self.assertTrue(5000 < count <= 20000, large)
        self.click("save-offline")
        self.assertEqual(self.text("large-question"),
                         f"Save {count:,} tiles? This can take a long time and a lot of disk space.")
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "large-no")
        self.keys(ESCAPE)  # the safe answer
        self.assertTrue(self.s.execute("return document.getElementById('large-confirm').hidden;"))
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "save-offline")
        self.assertEqual(self.s.execute("return document.querySelectorAll('#saves .save').length;"), saves)

    def test_3_two_saves_at_once_each_with_its_bar(self):
        self.click("map")
        self.keys(ARROW_DOWN, ARROW_DOWN)  # partly somewhere not saved yet
        self.settle()
        self.choose("levels", "2")
        Page.second_count = count_of(self.wait_text("tile-count", r"^[\d,]+ tiles\.$"))
        self.click("save-offline")
        self.choose("levels", "0")
        self.click("save-offline")
        bars = self.s.execute("""return Array.from(document.querySelectorAll('#saves .save-bar'))
                                        .map(b => Number(b.getAttribute('aria-valuemax')));""")
        self.assertEqual(len(bars), 3)
        self.assertEqual(bars[1], Page.second_count)
        self.assertLess(bars[0], bars[1])
        done = self.s.wait_for("""const s = Array.from(document.querySelectorAll('#saves .save'));
                                 return s.length === 3 && s.every(e => e.classList.contains('finished'))
                                        ? s.map(e => e.querySelector('.save-status').textContent) : null;""",
                               timeout=60)
        self.assertEqual(done[:2], [f"Saved {bars[0]:,}.", f"Saved {bars[1]:,}."])
        # Each finished report can be dismissed.
        for left in (2, 1, 0):
            self.click_css("#saves .dismiss")
            self.assertEqual(self.s.execute("return document.querySelectorAll('#saves .save').length;"), left)

    def test_3a_a_save_with_failures_shows_them_and_what_to_do(self):
        # The service goes away; zoom 12 to 14 of this view are saved already, 15 is not.
        self.tiles.fail()
        self.choose("levels", "3")
        count = count_of(self.wait_text("tile-count", r"^[\d,]+ tiles\.$"))
        self.click("save-offline")
        status = self.s.wait_for("""const s = document.querySelector('#saves .save.finished .save-status');
                                   return s && s.textContent;""", timeout=60)
        m = re.match(r"^Saved ([\d,]+); ([\d,]+) failed\.$", status)
        self.assertTrue(m, status)
        saved, failed = (int(g.replace(",", "")) for g in m.groups())
        self.assertEqual(saved + failed, count)
        self.assertEqual(self.files_below("_saved", "utopo", "15"), [])
        self.assertEqual(self.s.execute("return document.querySelector('#saves .save-advice').textContent;"),
                         "The map service did not send every tile; saving the same view again fetches only what "
                         "is missing.")
        # The bar shows what was saved, and the failed tiles apart from it.
        bar = self.bar()
        self.assertEqual((bar["saved"], bar["failed"], bar["total"]), (saved, failed, count))
        self.assertAlmostEqual(bar["ok"], saved / count, delta=0.01)
        self.assertAlmostEqual(bar["bad"], failed / count, delta=0.01)
        self.show("offline")
        self.shot("page-save-failed.png")

        # Once the service is back, the same save again fetches only the tiles that failed.
        self.tiles.fail(False)
        before = self.tiles.requests()
        self.click("save-offline")
        status = self.s.wait_for("""const s = document.querySelectorAll('#saves .save');
                                   return s.length === 2 && s[0].classList.contains('finished') &&
                                          s[0].querySelector('.save-status').textContent;""", timeout=60)
        self.assertEqual(status, f"Saved {count:,}.")
        self.assertIsNone(self.s.execute("return document.querySelector('#saves .save:first-child .save-advice');"))
        self.assertEqual(self.tiles.requests() - before, failed)
        self.assertEqual(len(self.files_below("_saved", "utopo", "15")), failed)

    def test_4_cache_info_release_and_clear(self):
        self.click("cache-refresh")
        total = count_of(self.wait_text("cache-info", r"^[\d,]+ tiles, "))
        self.assertGreaterEqual(total, len(self.files_below("_saved")))

        # Release the tiles of this view at the levels of the second save.
        self.choose("levels", "2")
        self.assertEqual(count_of(self.text("tile-count")), Page.second_count)
        pinned_before = len(self.files_below("_saved", "utopo"))
        self.click("cache-release")
        released = self.wait_text("cache-result", r"^Released ")
        self.assertEqual(released, f"Released {Page.second_count:,} saved tiles of USGS Topo, zoom 12–14: "
                                   "the cache may now trim them.")
        self.assertEqual(len(self.files_below("_saved", "utopo")), pinned_before - Page.second_count)

        # Clear asks first; Cancel keeps everything.
        self.click("cache-clear")
        self.assertFalse(self.s.execute("return document.getElementById('clear-confirm').hidden;"))
        self.click("clear-no")
        self.assertTrue(self.s.execute("return document.getElementById('clear-confirm').hidden;"))
        self.assertTrue(self.files_below())
        # With the service away, a clear leaves the map with nothing to show: it does not keep
        # showing the tiles that were deleted.
        self.assertTrue(self.loaded_tiles())
        self.tiles.fail()
        self.click("cache-clear")
        self.click("clear-yes")
        self.wait_text("cache-result", r"^The tile cache is empty\.$")
        self.wait_text("cache-info", r"^0 tiles, 0 B of tile data\.$")
        self.assertEqual(self.files_below(), [])
        self.s.wait_for("""const t = Array.from(document.querySelectorAll('#map img.leaflet-tile'));
                           return t.length > 0 && t.every(i => i.src.includes('?cleared=') &&
                                                               !i.classList.contains('leaflet-tile-loaded'));""")
        # The reports of the saves before it say that their tiles are gone.
        notes = self.s.execute("""return Array.from(document.querySelectorAll('#saves .save'))
                                  .map(s => [s.classList.contains('cleared'), s.querySelector('.save-cleared')?.textContent]);""")
        self.assertEqual(len(notes), 2)
        for cleared, note in notes:
            self.assertTrue(cleared)
            self.assertRegex(note, r"^Deleted by the clear at \d\d:\d\d: save this view again to have it offline\.$")
        # The failed save's advice went with its tiles.
        self.assertIsNone(self.s.execute("return document.querySelector('#saves .save-advice');"))
        self.show("offline")
        self.shot("page-after-clear.png")

        # The service comes back; showing the source again brings its tiles.
        self.tiles.fail(False)
        self.choose("source", "esat")
        self.choose("source", "utopo")
        self.wait_tiles(r"^vytile://t/utopo/12/\d+/\d+\?cleared=1$")

    # ---- the radio ----

    def test_5_radio_connects_sends_and_receives(self):
        # Every text the status line shows, in order.
        self.s.execute("""window.__shown = [];
                          const line = document.getElementById('radio-status');
                          new MutationObserver(() => window.__shown.push(
                              [line.querySelector('#radio-linked').textContent, line.querySelector('#radio-text').textContent]))
                            .observe(line, {subtree: true, childList: true, characterData: true});
                          return true;""")
        self.click("radio-connect")
        self.wait_text("radio-text", r"^Radio connected: UV-PRO\.$", timeout=60)
        shown = [tuple(x) for x in self.s.execute("return window.__shown;")]
        texts = [t for _, t in shown]
        self.assertIn("Starting Bluetooth…", texts)
        self.assertIn("Connecting to UV-PRO…", texts)
        self.assertLess(texts.index("Starting Bluetooth…"), texts.index("Connecting to UV-PRO…"))
        self.assertEqual(shown[-1], ("Linked", "Radio connected: UV-PRO."))
        self.assertTrue(all(flag == "Not linked" for flag, t in shown if not t.startswith("Radio connected")), shown)
        self.assertTrue(self.radio.is_connected(RADIO))

        # The send box: an invalid callsign is refused in place, a valid frame reaches the radio.
        self.type_into("send-source", "TOOLONG1")
        self.type_into("send-text", "hello from the page")
        self.click("send-button")
        self.assertEqual(self.text("send-result"), 'From: "TOOLONG1" is not a callsign: use 1 to 6 letters or '
                                                   'digits, then -SSID if needed.')
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "send-source")
        self.type_into("send-source", "n0call-16")
        self.click("send-button")
        self.assertEqual(self.text("send-result"), 'From: "n0call-16": the SSID must be 0 to 15.')
        self.type_into("send-source", "n0call-7")
        self.type_into("send-dest", "APRS")
        self.type_into("send-path", "WIDE1-1")
        self.click("send-button")
        self.wait_text("send-result", r"^Queued N0CALL-7 > APRS via WIDE1-1: hello from the page$")
        # One data message (command 31) whose only fragment is the whole frame.
        want = bytes([0x00, 0x02, 0x00, 0x1F, 0x80]) + ax25_ui("N0CALL-7", "APRS", "hello from the page", ["WIDE1-1"])
        end = time.monotonic() + 20
        while want not in self.radio.written(RADIO):
            self.assertLess(time.monotonic(), end, f"the frame never reached the radio: {self.radio.written(RADIO)}")
            time.sleep(0.2)
        # The callsign is remembered for the next time.
        self.assertEqual(self.s.execute("return localStorage.getItem('pelliton.callsign');"), "N0CALL-7")

        # Frames from the radio: an AX.25 UI frame in words, anything else in hex; newest first.
        self.radio.send_frame(RADIO, ax25_ui("K1ABC-9", "APZ001", ">On the air", ["WIDE2-1"]))
        self.radio.send_frame(RADIO, bytes([0xC0, 0x01, 0x41, 0x42, 0xFF]))
        rows = self.s.wait_for("""const r = Array.from(document.querySelectorAll('#frames li'));
                                 return r.length === 2 ? r.map(li => [li.querySelector('.frame-head span').textContent,
                                                                      li.querySelector('.frame-text').textContent]) : null;""")
        self.assertEqual(rows, [["5 bytes: C0 01 41 42 FF", "..AB."],
                                ["K1ABC-9 > APZ001 via WIDE2-1", ">On the air"]])
        self.assertTrue(self.s.execute("return document.getElementById('frames-empty').hidden;"))
        self.show("radio")
        self.shot("page-radio-linked.png")

        self.click("radio-disconnect")
        self.wait_text("radio-text", r"^Radio off\.$")
        self.assertEqual(self.text("radio-linked"), "Not linked")

    # ---- the PDF ----

    def test_6_pdf_summary_through_the_save_dialog(self):
        target = os.path.join(self.data_home, "view summary.pdf")
        self.click("save-pdf")
        wd.SaveDialog(self.xvfb.display).save_as(target)
        self.wait_text("pdf-result", "^Saved to " + re.escape(target) + "$")
        self.show("summary")
        self.shot("page-after-pdf.png")
        text = subprocess.run(["pdftotext", "-layout", target, "-"], capture_output=True, text=True,
                              check=True, timeout=30).stdout
        # Kept, with a picture of its page, to look at.
        kept = os.path.join(ARGS.out, "page-summary.pdf")
        shutil.copyfile(target, kept)
        subprocess.run(["pdftoppm", "-png", "-r", "60", "-singlefile", kept, kept[:-4]], check=True, timeout=30)
        lines = [re.sub(r"\s+", " ", line).strip() for line in text.splitlines() if line.strip()]
        self.assertEqual(lines[0], "Pelliton map view")
        self.assertIn("Zoom 12", lines)
        self.assertIn("Map source USGS Topo (utopo)", lines)
        readout = re.match(r"^Centre (.*) · zoom 12$", self.text("view-readout")).group(1)
        self.assertIn(f"Centre {readout}", lines)
        for edge in ("North", "South", "West", "East"):
            self.assertTrue(any(re.match(rf"^{edge} -?\d+\.\d{{5}}°$", line) for line in lines), (edge, lines))
        self.assertTrue(any(re.match(r"^Cached tiles [\d,]+ tiles, [\d.]+ [kM]?B of tile data$", line)
                            for line in lines), lines)
        self.assertIn("Received frames 2", lines)
        frames = lines[lines.index("Received frames, newest first") + 1:]
        self.assertRegex(frames[0], r"^\d\d:\d\d:\d\d 5 bytes: C0 01 41 42 FF: \.\.AB\.$")
        self.assertRegex(frames[1], r"^\d\d:\d\d:\d\d K1ABC-9 > APZ001 via WIDE2-1: >On the air$")

        # Above the figures, a picture of the map as shown: one image of the map's size (in
        # device pixels), with the tiles in it, not an empty background.
        listed = subprocess.run(["pdfimages", "-list", kept], capture_output=True, text=True, check=True,
                                timeout=30).stdout.splitlines()[2:]
        self.assertEqual(len(listed), 1, listed)
        size = self.s.execute("""const r = document.getElementById('map').getBoundingClientRect();
                                 const k = Math.min(window.devicePixelRatio || 1, 2);
                                 return [Math.round(r.width * k), Math.round(r.height * k)];""")
        self.assertEqual([int(v) for v in listed[0].split()[3:5]], size)
        self.assertGreaterEqual(len(colours_of_first_image(kept)), 4)

        # Cancelling the dialog says so.
        self.click("save-pdf")
        wd.SaveDialog(self.xvfb.display).cancel()
        self.wait_text("pdf-result", r"^Not saved\.$")

    # ---- the keyboard ----

    def test_7_controls_reached_and_used_with_the_keyboard(self):
        # Tab from the map walks the panel's controls in reading order, each with a label.
        self.click("map")
        order = []
        for _ in range(40):
            self.keys(TAB)
            now = self.s.execute("""const e = document.activeElement;
                                    return e && e.closest('#panel') ? e.id : null;""")
            if now == "save-pdf":
                order.append(now)
                break
            if now and now not in order:
                order.append(now)
        self.assertEqual(order, ["source", "levels", "save-offline", "cache-refresh", "cache-release", "cache-clear",
                                 "radio-connect", "radio-disconnect", "send-source", "send-dest", "send-path",
                                 "send-text", "send-button", "save-pdf"])
        unlabelled = self.s.execute("""return Array.from(document.querySelectorAll('#panel select, #panel input'))
                                       .filter(e => !e.labels || e.labels.length === 0).map(e => e.id);""")
        self.assertEqual(unlabelled, [])

        # Enter on a focused button does what a click does; the clear question takes the focus
        # to its safe answer, and Escape answers it.
        self.s.execute("document.getElementById('cache-refresh').focus(); return true;")
        self.s.execute("document.getElementById('cache-info').textContent = ''; return true;")
        self.keys(ENTER)
        self.wait_text("cache-info", r"^[\d,]+ tiles, ")
        self.s.execute("document.getElementById('cache-clear').focus(); return true;")
        self.keys(ENTER)
        self.assertFalse(self.s.execute("return document.getElementById('clear-confirm').hidden;"))
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "clear-no")
        self.keys(ESCAPE)
        self.assertTrue(self.s.execute("return document.getElementById('clear-confirm').hidden;"))
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "cache-clear")

    # ---- what the radio panel says about sending ----

    def send(self, source, text, destination="APRS", path=""):
        self.type_into("send-source", source)
        self.type_into("send-dest", destination)
        self.type_into("send-path", path)
        self.type_into("send-text", text)
        self.click("send-button")

    def outbox(self):
        """The frames the panel lists as not sent yet: [state, line] each; None when hidden."""
        return self.s.execute("""const box = document.getElementById('outbox');
                                 return box.hidden ? null : Array.from(box.querySelectorAll('li'))
                                     .map(li => Array.from(li.children).map(c => c.textContent));""")

    def wait_written(self, message, timeout=20):
        end = time.monotonic() + timeout
        while message not in self.radio.written(RADIO):
            self.assertLess(time.monotonic(), end, f"never reached the radio: {message!r}")
            time.sleep(0.2)
        return self.radio.written(RADIO)

    def test_8a_send_asks_for_the_callsign_and_the_text(self):
        self.assertEqual(self.text("radio-linked"), "Not linked")
        cases = [  # (From, To, Text) -> what the page asks, and the field it puts the focus in
            ("", "APRS", "hello", "From: enter your callsign, for example N0CALL-7.", "send-source"),
            ("  ", "APRS", "", "From: enter your callsign, for example N0CALL-7.", "send-source"),
            ("N0CALL-7", "", "hello", "To: enter a destination, for example APRS.", "send-dest"),
            ("N0CALL-7", "APRS", "", "Enter the text to send.", "send-text"),
            ("N0CALL-7", "APRS", "   ", "Enter the text to send.", "send-text"),
        ]
        for source, destination, text, asked, field in cases:
            self.send(source, text, destination)
            self.assertEqual(self.text("send-result"), asked, (source, destination, text))
            self.assertEqual(self.s.execute("return document.activeElement.id;"), field)
            self.assertTrue(self.s.execute("return document.getElementById('send-result').classList.contains('error');"))
            # Nothing was handed to the radio side.
            self.assertIsNone(self.outbox())

    def test_8b_frames_wait_for_a_radio_link_until_sent_or_dropped(self):
        self.click("radio-connect")
        self.wait_text("radio-text", r"^Radio connected: UV-PRO\.$", timeout=60)
        self.click("radio-disconnect")
        self.wait_text("radio-text", r"^Radio off\.$")

        # Sent with no radio linked: the page says it waits, and lists it until it goes.
        self.send("N0CALL-7", "first while off")
        self.assertEqual(self.text("send-result"), "Waiting for a radio link: N0CALL-7 > APRS: first while off. "
                                                   "It goes out once a radio is linked; Disconnect drops it.")
        self.send("N0CALL-7", "second while off", path="WIDE1-1")
        self.assertEqual(self.outbox(), [["Waiting", "N0CALL-7 > APRS: first while off"],
                                         ["Waiting", "N0CALL-7 > APRS via WIDE1-1: second while off"]])
        self.assertEqual(self.text("outbox-note"), "No radio is linked: these go out once one is. Disconnect drops them.")
        self.show("radio")
        self.shot("page-frames-waiting-for-a-radio.png")
        self.s.execute("document.getElementById('panel').scrollTop = 0; return true;")
        self.shot("page-frames-waiting-panel-top.png")

        # The next link sends them, in order, and the list empties.
        first = bytes([0x00, 0x02, 0x00, 0x1F, 0x80]) + ax25_ui("N0CALL-7", "APRS", "first while off")
        second = bytes([0x00, 0x02, 0x00, 0x1F, 0x80]) + ax25_ui("N0CALL-7", "APRS", "second while off", ["WIDE1-1"])
        self.click("radio-connect")
        self.wait_text("radio-text", r"^Radio connected: UV-PRO\.$", timeout=60)
        written = self.wait_written(second)
        self.assertLess(written.index(first), written.index(second))
        self.s.wait_for("return document.getElementById('outbox').hidden;")
        self.assertEqual(self.text("send-result"), "Sent once the radio linked: 2 frames.")
        # None of the refused sends of the test before went out as an empty frame.
        empty = ax25_ui("N0CALL-7", "APRS", "")
        self.assertFalse([w for w in written if w.endswith(empty) or w.endswith(ax25_ui("N0CALL-7", "APRS", "   "))])

        # Disconnect drops a waiting frame, says so, and the next link does not send it.
        self.click("radio-disconnect")
        self.wait_text("radio-text", r"^Radio off\.$")
        self.send("N0CALL-7", "dropped")
        self.assertEqual(self.outbox(), [["Waiting", "N0CALL-7 > APRS: dropped"]])
        self.click("radio-disconnect")
        self.wait_text("send-result", r"^Disconnect dropped a frame not sent yet: N0CALL-7 > APRS: dropped$")
        self.assertIsNone(self.outbox())
        self.click("radio-connect")
        self.wait_text("radio-text", r"^Radio connected: UV-PRO\.$", timeout=60)
        self.send("N0CALL-7", "after the drop")
        self.assertEqual(self.text("send-result"), "Queued N0CALL-7 > APRS: after the drop")
        written = self.wait_written(bytes([0x00, 0x02, 0x00, 0x1F, 0x80]) + ax25_ui("N0CALL-7", "APRS", "after the drop"))
        self.assertFalse([w for w in written if w.endswith(ax25_ui("N0CALL-7", "APRS", "dropped"))])
        self.assertIsNone(self.outbox())

    def test_8c_received_frames_show_the_date_when_not_of_today(self):
        self.wait_text("radio-text", r"^Radio connected: UV-PRO\.$")
        # The page's clock set back to noon yesterday while a frame comes in, then put right.
        yesterday = self.s.execute("""const Real = window.__RealDate = Date;
                                      const noon = new Real(); noon.setDate(noon.getDate() - 1); noon.setHours(12, 0, 0, 0);
                                      const shift = noon - Real.now();
                                      window.Date = class extends Real {
                                        constructor(...a) { if (a.length) super(...a); else super(Real.now() + shift); }
                                        static now() { return Real.now() + shift; }
                                      };
                                      const p = (n) => String(n).padStart(2, '0');
                                      return `${noon.getFullYear()}-${p(noon.getMonth() + 1)}-${p(noon.getDate())}`;""")
        try:
            before = self.s.execute("return document.querySelectorAll('#frames li').length;")
            self.radio.send_frame(RADIO, ax25_ui("K1ABC-9", "APZ001", "from yesterday"))
            self.s.wait_for("return document.querySelectorAll('#frames li').length === arguments[0];", before + 1)
            # While the clock says it is yesterday, yesterday is today.
            self.assertRegex(self.s.execute("return document.querySelector('#frames time').textContent;"),
                             r"^12:00:\d\d$")
        finally:
            self.s.execute("window.Date = window.__RealDate; return true;")
        self.radio.send_frame(RADIO, ax25_ui("K1ABC-9", "APZ001", "from today"))
        self.s.wait_for("return document.querySelectorAll('#frames li').length === arguments[0];", before + 2)
        times = self.s.execute("return Array.from(document.querySelectorAll('#frames time')).map(t => t.textContent);")
        self.assertRegex(times[0], r"^\d\d:\d\d:\d\d$")
        self.assertRegex(times[1], rf"^{yesterday} 12:00:\d\d$")
        self.assertRegex(self.s.execute("return window.VYPage.frames()[1].time;"), rf"^{yesterday} 12:00:\d\d$")
        self.click("radio-disconnect")
        self.wait_text("radio-text", r"^Radio off\.$")

    def test_8d_the_side_panel_shows_that_it_scrolls(self):
        self.assertEqual(self.s.execute("return [window.innerWidth, window.innerHeight];"), list(WINDOW))
        self.s.execute("document.getElementById('panel').scrollTop = 0; return true;")
        panel = self.s.execute("""const p = document.getElementById('panel'), r = p.getBoundingClientRect();
                                  const below = (id) => document.getElementById(id).getBoundingClientRect().top > r.bottom;
                                  return {scrolls: p.scrollHeight > p.clientHeight,
                                          bar: p.offsetWidth - p.clientWidth - p.clientLeft,
                                          right: r.right, bottom: r.bottom,
                                          hidden: ['send-button', 'save-pdf'].filter(below)};""")
        self.assertTrue(panel["scrolls"])
        self.assertEqual(panel["hidden"], ["send-button", "save-pdf"])
        # A bar that takes its own room: an overlay bar shows only while the pointer moves.
        self.assertGreaterEqual(panel["bar"], 10)
        more_below = "return document.body.classList.contains('panel-more-below');"
        self.s.wait_for(more_below)
        path = os.path.join(ARGS.out, "page-panel-scroll-bar.png")
        self.s.screenshot(path)

        def pixel(px, py):
            out = subprocess.run(["convert", path, "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]",
                                  "-crop", f"1x1+{px}+{py}", "info:"], capture_output=True, text=True, check=True,
                                 timeout=30).stdout
            return tuple(int(v) for v in out.split(","))
        # The thumb at the top of the bar, darker than the track below it; a shade along the
        # panel's lower edge, over whatever control lies there.
        x = int(panel["right"]) - panel["bar"] // 2 - 1
        thumb, track = pixel(x, 20), pixel(x, int(panel["bottom"]) - 20)
        self.assertLess(sum(thumb), sum(track) - 60, (thumb, track))
        self.assertLess(sum(pixel(int(panel["right"]) - 150, int(panel["bottom"]) - 2)), 3 * 0xF6 - 30)
        # At the end of the panel the shade is gone.
        self.s.execute("const p = document.getElementById('panel'); p.scrollTop = p.scrollHeight; return true;")
        self.s.wait_for("return !" + more_below[len("return "):])
        path = path.replace(".png", "-end.png")
        self.s.screenshot(path)
        self.assertGreater(sum(pixel(int(panel["right"]) - 150, int(panel["bottom"]) - 2)), 3 * 0xF6 - 10)
        self.s.execute("document.getElementById('panel').scrollTop = 0; return true;")


def main():
    global ARGS
    ARGS, argv = wd.parse_args("--tile-server", "--bluez-template")
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
