// Unit tests of the page's pure logic (node --test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  MAX_TILES,
  latToTileY,
  lngToTileX,
  tileRange,
  countTiles,
  tilesForView,
  formatBytes,
  formatCount,
  toHex,
  toPrintable,
  infoText,
  bytesToBase64,
  base64ToBytes,
  parseCallsign,
  parsePath,
  encodeUiFrame,
  decodeUiFrame,
  describeFrame,
  summaryLines,
  wrapLng,
  readSendForm,
  sendLine,
  sendResultText,
  airTimeMs,
  Outbox,
  MAX_WAITING_FRAMES,
  outboxReport,
  frameTimeLabel,
  msUntilTomorrow,
} from '../../dist/logic.js';
import { saveBarParts, saveReport, cacheFigure, fitBox } from '../../dist/logic.js';

const fixture = (name) => new Uint8Array(readFileSync(new URL(`fixtures/${name}`, import.meta.url)));
const bytes = (...b) => Uint8Array.from(b);

test('tile column and row of known places', () => {
  // z 12 tile 1205/1540 holds 74.0° W, 40.7° N (New York); the grid's corners at z 3.
  const cases = [
    { lat: 40.7128, lng: -74.006, z: 12, x: 1205, y: 1540 },
    { lat: 85.0511, lng: -180, z: 3, x: 0, y: 0 },
    { lat: -85.0511, lng: 179.999, z: 3, x: 7, y: 7 },
    { lat: 0.0001, lng: 0, z: 1, x: 1, y: 0 },
    { lat: 89.9, lng: 0, z: 4, x: 8, y: 0 }, // beyond the grid: clamped to its top row
    { lat: -89.9, lng: 0, z: 4, x: 8, y: 15 },
  ];
  for (const c of cases) {
    assert.equal(lngToTileX(c.lng, c.z), c.x, `x of ${c.lng} at ${c.z}`);
    assert.equal(latToTileY(c.lat, c.z), c.y, `y of ${c.lat} at ${c.z}`);
  }
});

test('tiles of a view over a zoom range, in order, with their count', () => {
  // A view in the north-west quarter of the world: one tile at z 0 and 1, then 2x2 at z 2.
  const bounds = { north: 80, south: 10, west: -170, east: -10 };
  assert.deepEqual(tilesForView(bounds, 0, 2), ['0/0/0', '1/0/0', '2/0/0', '2/1/0', '2/0/1', '2/1/1']);
  assert.equal(countTiles(bounds, 0, 2), 6);
  assert.deepEqual(tilesForView(bounds, 3, 2), [], 'an empty range');
});

test('count equals the length of the list, and grows about fourfold per level', () => {
  const bounds = { north: 44.1, south: 43.9, west: -72.2, east: -71.8 };
  for (const [from, to] of [[10, 10], [10, 14], [13, 16]]) {
    assert.equal(countTiles(bounds, from, to), tilesForView(bounds, from, to).length);
  }
  const one = countTiles(bounds, 14, 14);
  const next = countTiles(bounds, 15, 15);
  assert.ok(next >= 3 * one && next <= 5 * one, `${one} -> ${next}`);
});

test('a view whose edge lies on a tile edge does not take the next tile', () => {
  // East edge at 0°: the boundary between columns 1 and 2 at z 2.
  assert.deepEqual(tileRange({ north: 10, south: -10, west: -90, east: 0 }, 2), {
    z: 2, x0: 1, columns: 1, y0: 1, rows: 2,
  });
});

test('views across the antimeridian wrap their columns, and a wider view takes each once', () => {
  const across = { north: 10, south: 5, west: 170, east: 190 };
  assert.deepEqual(tilesForView(across, 2, 2), ['2/3/1', '2/0/1']);
  const world = { north: 80, south: -80, west: -400, east: 400 };
  const tiles = tilesForView(world, 2, 2);
  assert.equal(tiles.length, 16);
  assert.equal(new Set(tiles).size, 16);
});

test('a large view passes the refusal limit', () => {
  const bounds = { north: 49, south: 25, west: -125, east: -67 };
  assert.ok(countTiles(bounds, 4, 11) > MAX_TILES);
});

test('byte counts in human units', () => {
  const cases = [
    [0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [1536, '1.5 kB'], [999_949, '1000 kB'],
    [999_999, '1.0 MB'], [12_345_678, '12 MB'], [2_500_000_000, '2.5 GB'], [undefined, '0 B'],
  ];
  for (const [n, text] of cases) assert.equal(formatBytes(n), text, String(n));
  assert.equal(formatCount(20000), '20,000');
  assert.equal(formatCount(999), '999');
  assert.equal(formatCount(1234567), '1,234,567');
});

test('hex and printable text of frames', () => {
  assert.equal(toHex(bytes()), '');
  assert.equal(toHex(bytes(0, 0x0a, 0xc0, 0xff)), '00 0A C0 FF');
  assert.equal(toPrintable(bytes(0x48, 0x69, 0x00, 0x7e, 0x7f, 0xc3, 0xa9)), 'Hi.~...');
  assert.equal(infoText(bytes(0x48, 0xc3, 0xa9, 0x09, 0x21, 0x0d, 0x0a)), 'Hé.!');
  assert.equal(infoText(bytes(0x41, 0xe9, 0x42)), 'AéB', 'not UTF-8: byte by byte');
});

test('Base64 both ways, and text that is not Base64', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(base64ToBytes(bytesToBase64(all)), all);
  assert.equal(bytesToBase64(bytes(0xc0, 0x00)), 'wAA=');
  assert.equal(base64ToBytes('@@@'), null);
});

test('callsigns: 1 to 6 letters or digits, SSID 0 to 15', () => {
  const good = [
    ['N0CALL', { call: 'N0CALL', ssid: 0 }],
    ['n0call-7', { call: 'N0CALL', ssid: 7 }],
    ['A', { call: 'A', ssid: 0 }],
    [' WIDE2-2 ', { call: 'WIDE2', ssid: 2 }],
    ['K1ABC-15', { call: 'K1ABC', ssid: 15 }],
    ['K1ABC-0', { call: 'K1ABC', ssid: 0 }],
  ];
  for (const [text, want] of good) assert.deepEqual(parseCallsign(text), want, text);
  for (const bad of ['', 'N0CALLX', 'K1ABC-16', 'K1ABC-', 'K1 ABC', 'K1ABC-1-2', 'KÖ1', 'K1ABC-a', '-1']) {
    assert.throws(() => parseCallsign(bad), Error, JSON.stringify(bad));
  }
  assert.deepEqual(parsePath(''), []);
  assert.deepEqual(parsePath('WIDE1-1, wide2-1'), [{ call: 'WIDE1', ssid: 1 }, { call: 'WIDE2', ssid: 1 }]);
  assert.throws(() => parsePath('A B C D E F G H I'), /At most 8/);
});

// Frames with their fields: decoded from the bytes, and (where the page could have made
// them) encoded from the fields.
const frames = [
  {
    name: 'built by Dire Wolf (gen_packets, demodulated by atest)',
    bytes: fixture('direwolf-gen-packets.bin'),
    source: 'N0CALL-7', destination: 'APDW16', path: ['WIDE1-1', 'WIDE2-1'],
    info: '>Hello from Dire Wolf {test}\n',
    // Dire Wolf sets the command bit in the source address too; the page clears it.
    encodesTo: (b) => { const e = Uint8Array.from(b); e[13] &= 0x7f; return e; },
  },
  {
    name: 'made by the page, sent over the air between two Dire Wolf TNCs',
    bytes: fixture('direwolf-over-air.bin'),
    source: 'N0CALL-1', destination: 'APZ001', path: ['WIDE1-1'],
    info: ':N0CALL-2 :Over the air from the page{1',
    encodesTo: (b) => b,
  },
  {
    name: 'no path, empty information field',
    bytes: bytes(0x82, 0xa0, 0xa4, 0xa6, 0x40, 0x40, 0xe0, 0x96, 0x62, 0x82, 0x84, 0x86, 0x40, 0x7f, 0x03, 0xf0),
    source: 'K1ABC-15', destination: 'APRS', path: [], info: '',
    encodesTo: (b) => b,
  },
];

test('AX.25 UI frames: decoding and encoding on a table of frames', async (t) => {
  for (const f of frames) {
    await t.test(f.name, () => {
      const ui = decodeUiFrame(f.bytes);
      assert.ok(ui, 'decodes');
      assert.deepEqual(ui.source, parseCallsign(f.source));
      assert.deepEqual(ui.destination, parseCallsign(f.destination));
      assert.deepEqual(ui.path.map((d) => ({ call: d.call, ssid: d.ssid })), f.path.map(parseCallsign));
      assert.equal(ui.pid, 0xf0);
      assert.equal(new TextDecoder().decode(ui.info), f.info);
      const encoded = encodeUiFrame({
        source: parseCallsign(f.source), destination: parseCallsign(f.destination),
        path: f.path.map(parseCallsign), info: f.info,
      });
      assert.deepEqual(encoded, f.encodesTo(f.bytes));
    });
  }
});

test('digipeaters that have repeated the frame are marked', () => {
  const frame = encodeUiFrame({
    source: parseCallsign('N0CALL'), destination: parseCallsign('APRS'),
    path: parsePath('K1RPT-3,WIDE2-1'), info: 'hi',
  });
  frame[20] |= 0x80; // H bit of the first digipeater
  const d = describeFrame(frame);
  assert.deepEqual(d, { kind: 'ax25', header: 'N0CALL > APRS via K1RPT-3*, WIDE2-1', text: 'hi' });
  assert.deepEqual(decodeUiFrame(frame).path.map((p) => p.repeated), [true, false]);
});

test('frames that are not AX.25 UI frames are shown as hex and text', () => {
  const ui = encodeUiFrame({ source: parseCallsign('N0CALL'), destination: parseCallsign('APRS'), info: 'x' });
  const notUi = [
    ['raw text', new TextEncoder().encode('hello radio')],
    ['empty', bytes()],
    ['cut inside the addresses', ui.subarray(0, 10)],
    ['no control byte', ui.subarray(0, 14)],
    ['an I frame', Uint8Array.from([...ui.subarray(0, 14), 0x00, 0xf0])],
    ['lower-case callsign', Uint8Array.from(ui, (b, i) => (i === 7 ? 'n'.charCodeAt(0) << 1 : b))],
    ['eleven addresses without an end', new Uint8Array(7 * 11).fill(0x82)],
  ];
  for (const [name, b] of notUi) {
    assert.equal(decodeUiFrame(b), null, name);
    const d = describeFrame(b);
    assert.equal(d.kind, 'raw', name);
    assert.equal(d.header, `${b.length} bytes: ${toHex(b)}`);
    assert.equal(d.text, toPrintable(b));
  }
  // UI with the poll bit set still counts.
  const polled = Uint8Array.from(ui);
  polled[14] = 0x13;
  assert.ok(decodeUiFrame(polled));
});

test('the encoder refuses what AX.25 cannot carry', () => {
  const src = parseCallsign('N0CALL');
  assert.throws(() => encodeUiFrame({ source: { call: 'TOOLONG', ssid: 0 }, destination: src, info: '' }));
  assert.throws(() => encodeUiFrame({ source: { call: 'AB', ssid: 16 }, destination: src, info: '' }));
  const nine = Array.from({ length: 9 }, () => src);
  assert.throws(() => encodeUiFrame({ source: src, destination: src, path: nine, info: '' }), /At most 8/);
});

test('summary lines of a view for the PDF', () => {
  const view = {
    center: { lat: 44.0, lng: -432.0 }, zoom: 12, sourceName: 'USGS Topo', sourceKey: 'utopo',
    bounds: { north: 44.1, south: 43.9, west: -72.25, east: -71.75 },
  };
  const frames = Array.from({ length: 30 }, (_, i) => ({ time: `12:00:${i}`, header: `A > B`, text: `t${i}` }));
  const s = summaryLines({ view, cache: { count: 1234, bytes: 5_600_000 }, frames, maxFrames: 25, created: 'now' });
  const facts = Object.fromEntries(s.facts);
  assert.equal(facts.Centre, '44.00000° N, 72.00000° W');
  assert.equal(facts.Zoom, '12');
  assert.equal(facts['Map source'], 'USGS Topo (utopo)');
  assert.equal(facts['Cached tiles'], '1,234 tiles, 5.6 MB of tile data');
  assert.equal(facts['Received frames'], '30');
  assert.equal(s.frames.length, 26);
  assert.equal(s.frames[0], '12:00:0  A > B: t0');
  assert.equal(s.frames[25], '(5 older frames not shown)');
  assert.equal(Object.fromEntries(summaryLines({ view, cache: null, frames: [], created: '' }).facts)['Cached tiles'], 'not known');
  assert.equal(wrapLng(180), 180);
  assert.equal(wrapLng(-180), -180);
  assert.equal(wrapLng(190), -170);
});

test("a save's bar keeps failed tiles apart from those obtained", () => {
  const cases = [
    [{ done: 0, failed: 0, total: 40 }, { ok: 0, failed: 0 }],
    [{ done: 10, failed: 0, total: 40 }, { ok: 0.25, failed: 0 }],
    [{ done: 40, failed: 10, total: 40 }, { ok: 0.75, failed: 0.25 }],
    [{ done: 20, failed: 20, total: 40 }, { ok: 0, failed: 0.5 }], // all so far failed
    [{ done: 40, failed: 40, total: 40 }, { ok: 0, failed: 1 }],
    [{ done: 50, failed: 60, total: 40 }, { ok: 0, failed: 1 }], // never past the whole
    [{ done: 5, failed: 0, total: 0 }, { ok: 0, failed: 0 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(saveBarParts(input), want, JSON.stringify(input));
});

test("a finished save's report, with what to do when tiles failed", () => {
  const again = 'saving the same view again fetches only what is missing.';
  const cases = [
    [{ saved: 5310, failed: 0, noImagery: 0 }, {}, 'Saved 5,310.', ''],
    [{ saved: 1377, failed: 3933, noImagery: 0 }, {}, 'Saved 1,377; 3,933 failed.',
      `The map service did not send every tile; ${again}`],
    [{ saved: 0, failed: 105 }, {}, 'Saved 0; 105 failed.', `The map service could not be reached; ${again}`],
    [{ saved: 0, failed: 105 }, { online: false }, 'Saved 0; 105 failed.',
      `This computer is offline; once it is online, ${again}`],
    [{ saved: 8, failed: 0, noImagery: 4 }, {}, 'Saved 8; 4 without imagery (coarser tiles kept instead).', ''],
    // Tiles without imagery are not a failure of the service.
    [{ saved: 0, failed: 2, noImagery: 4 }, {}, 'Saved 0; 2 failed; 4 without imagery (coarser tiles kept instead).',
      `The map service did not send every tile; ${again}`],
    [{ saved: 0, failed: 0 }, {}, 'Saved 0.', ''],
  ];
  for (const [counts, context, text, advice] of cases) {
    assert.deepEqual(saveReport(counts, context), { text, advice }, JSON.stringify(counts));
  }
});

test("the cache panel's figure names what it sums", () => {
  assert.equal(cacheFigure({ count: 1510, bytes: 1_500_000 }), '1,510 tiles, 1.5 MB of tile data.');
  assert.equal(cacheFigure({ count: 1, bytes: 999 }), '1 tile, 999 B of tile data.');
  assert.equal(cacheFigure({ count: 0, bytes: 0 }), '0 tiles, 0 B of tile data.');
});

test('a picture fitted into a box keeps its proportions', () => {
  assert.deepEqual(fitBox(620, 640, 174, 110), { width: 620 * (110 / 640), height: 110 });
  assert.deepEqual(fitBox(1240, 310, 174, 110), { width: 174, height: 43.5 });
  assert.deepEqual(fitBox(0, 640, 174, 110), { width: 0, height: 0 });
});

test('the send form asks for what is missing, names the field to fix, and builds the frame', () => {
  const ok = { source: 'n0call-7', destination: 'APRS', path: 'WIDE1-1', text: 'hello' };
  const cases = [
    [{ source: '' }, 'source', 'From: enter your callsign, for example N0CALL-7.'],
    [{ source: '   ' }, 'source', 'From: enter your callsign, for example N0CALL-7.'],
    [{ source: 'TOOLONG1' }, 'source', 'From: "TOOLONG1" is not a callsign: use 1 to 6 letters or digits, then -SSID if needed.'],
    [{ destination: '' }, 'destination', 'To: enter a destination, for example APRS.'],
    [{ destination: 'AP-99' }, 'destination', 'To: "AP-99": the SSID must be 0 to 15.'],
    [{ path: 'A B C D E F G H I' }, 'path', 'Path: At most 8 digipeaters.'],
    [{ text: '' }, 'text', 'Enter the text to send.'],
    [{ text: ' \t ' }, 'text', 'Enter the text to send.'],
    [{ text: 'x'.repeat(400) }, 'text', 'The text is too long: at most 377 bytes with this path.'],
    // The first field at fault is named, in the form's order.
    [{ source: '', text: '' }, 'source', 'From: enter your callsign, for example N0CALL-7.'],
  ];
  for (const [change, field, error] of cases) {
    assert.deepEqual(readSendForm({ ...ok, ...change }), { error, field }, JSON.stringify(change));
  }
  const r = readSendForm({ ...ok, text: 'x'.repeat(377) });
  assert.equal(r.frame.length, 400);
  const sent = readSendForm(ok);
  assert.deepEqual(sent.frame, encodeUiFrame({ source: parseCallsign('N0CALL-7'), destination: parseCallsign('APRS'),
                                               path: parsePath('WIDE1-1'), info: 'hello' }));
  assert.equal(sendLine(sent), 'N0CALL-7 > APRS via WIDE1-1: hello');
  assert.equal(sendLine(readSendForm({ ...ok, path: '' })), 'N0CALL-7 > APRS: hello');
});

test('what a send says, linked or not', () => {
  assert.equal(sendResultText('N0CALL-7 > APRS: hi', true), 'Queued N0CALL-7 > APRS: hi');
  assert.equal(sendResultText('N0CALL-7 > APRS: hi', false),
               'Waiting for a radio link: N0CALL-7 > APRS: hi. It goes out once a radio is linked; Disconnect drops it.');
  const one = [{ line: 'A > B: x' }];
  const two = [{ line: 'A > B: x' }, { line: 'A > B: y' }];
  assert.equal(outboxReport('sent', one), 'Sent once the radio linked: A > B: x');
  assert.equal(outboxReport('sent', two), 'Sent once the radio linked: 2 frames.');
  assert.equal(outboxReport('disconnect', one), 'Disconnect dropped a frame not sent yet: A > B: x');
  assert.equal(outboxReport('disconnect', two), 'Disconnect dropped 2 frames not sent yet.');
  assert.equal(outboxReport('limit', one), 'Dropped the oldest unsent frame: at most 120 wait for a radio.');
});

test('air time of a frame, as the radio side paces them', () => {
  for (const [length, ms] of [[1, 1006.67], [100, 1666.67], [400, 3666.67]]) {
    assert.ok(Math.abs(airTimeMs(length) - ms) < 0.01, `${length} bytes`);
  }
});

test('frames wait while no radio is linked, go out one per air time once linked, and Disconnect drops them', () => {
  const box = new Outbox();
  const lines = (b) => b.frames.map((f) => f.line);
  box.status(false, 'Starting Bluetooth…', 0);
  box.add('a', 100, 10);
  box.add('b', 1, 20);
  assert.deepEqual(box.frames.map((f) => [f.line, f.waited, f.leavesAt]), [['a', true, null], ['b', true, null]]);
  assert.equal(box.nextDue(), null, 'nothing leaves without a link');
  assert.deepEqual(box.due(1e9), []);

  // A link: the first goes at once, the second one air time later.
  box.status(true, 'Radio connected: UV-PRO.', 1000);
  assert.deepEqual(box.due(1000).map((f) => f.line), ['a']);
  assert.equal(box.nextDue(), 1000 + airTimeMs(100));
  assert.deepEqual(box.due(1000 + airTimeMs(100) - 1), []);
  // Another Connect while linked changes nothing.
  box.status(true, 'Radio connected: UV-PRO.', 1500);
  assert.equal(box.nextDue(), 1000 + airTimeMs(100));

  // A frame sent while linked waits for the pacing of those before it, not for a link.
  box.add('c', 1, 1600);
  assert.equal(box.frames.at(-1).waited, false);
  assert.equal(box.frames.at(-1).leavesAt, 1000 + airTimeMs(100) + airTimeMs(1));

  // Losing the link keeps what has not gone, waiting again; the next link sends it at once.
  box.status(false, 'Radio disconnected. Reconnecting…', 2000);
  assert.deepEqual(box.due(2000).map((f) => f.line), []);
  assert.deepEqual(box.frames.map((f) => f.leavesAt), [null, null]);
  box.status(true, 'Radio connected: UV-PRO.', 5000);
  assert.deepEqual(box.due(5000).map((f) => f.line), ['b']);
  assert.deepEqual(lines(box), ['c']);

  // Disconnect drops whatever is left, linked or not.
  box.disconnecting();
  assert.deepEqual(box.status(false, 'Radio off.', 5001).map((f) => f.line), ['c']);
  assert.deepEqual(lines(box), []);
  assert.equal(box.linked, false);
});

test('a Disconnect drops only the frames sent before it, and the limit drops the oldest', () => {
  const box = new Outbox();
  box.add('before', 20, 0);
  box.disconnecting();
  box.add('after', 20, 1); // reaches the radio side after the Disconnect: it stays queued there
  assert.deepEqual(box.status(false, 'Radio off.', 2).map((f) => f.line), ['before']);
  assert.deepEqual(box.frames.map((f) => f.line), ['after']);
  // "Radio off." with no Disconnect of this page's own still means an empty queue.
  assert.deepEqual(box.status(false, 'Radio off.', 3).map((f) => f.line), ['after']);

  for (let i = 0; i < MAX_WAITING_FRAMES; i++) assert.deepEqual(box.add(`f${i}`, 20, 10 + i), []);
  assert.deepEqual(box.add('one more', 20, 500).map((f) => f.line), ['f0']);
  assert.equal(box.frames.length, MAX_WAITING_FRAMES);
  assert.equal(box.frames[0].line, 'f1');
});

test('times of received frames: the date too when not of today', () => {
  const now = new Date(2026, 11, 13, 9, 5, 7);
  const cases = [
    [new Date(2026, 11, 13, 0, 0, 0), '00:00:00'],
    [new Date(2026, 11, 13, 9, 5, 7), '09:05:07'],
    [new Date(2026, 11, 12, 23, 59, 59), '2026-12-12 23:59:59'],
    [new Date(2025, 11, 13, 9, 5, 7), '2025-12-13 09:05:07'],
    [new Date(2026, 10, 13, 9, 5, 7), '2026-11-13 09:05:07'],
  ];
  for (const [at, label] of cases) assert.equal(frameTimeLabel(at, now), label);
  assert.equal(msUntilTomorrow(now), new Date(2026, 11, 14) - now);
  assert.equal(msUntilTomorrow(new Date(2026, 11, 31, 23, 59, 59, 500)), 500);
});
