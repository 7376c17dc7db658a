// Pure logic of the page: tile arithmetic, byte formatting, AX.25 UI frames and the PDF
// summary's lines. No DOM and no globals, so that node's test runner can load it as it is.

// Web Mercator stops at this latitude; the tile grid covers nothing beyond it.
export const MAX_LATITUDE = 85.0511287798066;
// A save above WARN_TILES asks the user to think again; above MAX_TILES it is refused.
export const WARN_TILES = 5000;
export const MAX_TILES = 20000;
// Largest frame the radio side accepts.
export const MAX_FRAME_BYTES = 400;
// AX.25 allows at most eight digipeaters.
export const MAX_DIGIPEATERS = 8;

function clampLat(lat) {
  return Math.max(-MAX_LATITUDE, Math.min(MAX_LATITUDE, lat));
}

// Column of the tile holding longitude lng at zoom z, before wrapping around the world.
export function lngToTileX(lng, z) {
  return Math.floor(((lng + 180) / 360) * 2 ** z);
}

// Row of the tile holding latitude lat at zoom z, clamped to the grid.
export function latToTileY(lat, z) {
  const n = 2 ** z;
  const rad = (clampLat(lat) * Math.PI) / 180;
  const y = Math.floor(((1 - Math.log(Math.tan(rad) + 1 / Math.cos(rad)) / Math.PI) / 2) * n);
  return Math.max(0, Math.min(n - 1, y));
}

// The columns and rows covering bounds {north, south, east, west} (degrees) at zoom z.
// Longitudes may run past ±180 (a map panned across the antimeridian); columns wrap.
export function tileRange(bounds, z) {
  const n = 2 ** z;
  const { north, south, east, west } = bounds;
  const y0 = latToTileY(Math.max(north, south), z);
  const y1 = latToTileY(Math.min(north, south), z);
  let x0 = lngToTileX(Math.min(west, east), z);
  // A view whose east edge lies exactly on a tile edge does not reach into the next tile.
  let x1 = Math.ceil(((Math.max(west, east) + 180) / 360) * n) - 1;
  if (x1 < x0) x1 = x0;
  let columns = x1 - x0 + 1;
  if (columns >= n) {
    x0 = 0;
    columns = n;
  }
  const wrap = (x) => ((x % n) + n) % n;
  return { z, x0: wrap(x0), columns, y0, rows: y1 - y0 + 1 };
}

function zoomLevels(zFrom, zTo) {
  const levels = [];
  for (let z = Math.max(0, zFrom); z <= zTo; z++) levels.push(z);
  return levels;
}

// Number of tiles covering bounds at every zoom level from zFrom to zTo, both included.
export function countTiles(bounds, zFrom, zTo) {
  let total = 0;
  for (const z of zoomLevels(zFrom, zTo)) {
    const r = tileRange(bounds, z);
    total += r.columns * r.rows;
  }
  return total;
}

// The tiles covering bounds from zFrom to zTo as "z/x/y" texts, zoom by zoom, row by row.
export function tilesForView(bounds, zFrom, zTo) {
  const tiles = [];
  for (const z of zoomLevels(zFrom, zTo)) {
    const r = tileRange(bounds, z);
    const n = 2 ** z;
    for (let dy = 0; dy < r.rows; dy++) {
      for (let dx = 0; dx < r.columns; dx++) {
        tiles.push(`${z}/${(r.x0 + dx) % n}/${r.y0 + dy}`);
      }
    }
  }
  return tiles;
}

// Byte count in decimal units, as a file manager shows it: "0 B", "999 B", "1.5 kB", "12 MB".
export function formatBytes(bytes) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  if (unit === 0) return `${value} B`;
  // Rounding 999.96 up gives "1000.0": carry it into the next unit.
  if (value.toFixed(1) === '1000.0' && unit < units.length - 1) {
    value = 1;
    unit++;
  }
  const text = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${units[unit]}`;
}

// Count with thousands separators, independent of the browser's locale: 20000 -> "20,000".
export function formatCount(n) {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Bytes as upper-case hexadecimal pairs separated by spaces: "C0 0A FF".
export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

// Bytes as text for a person: printable ASCII as it is, everything else as '.'.
export function toPrintable(bytes) {
  return Array.from(bytes, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
}

// Information field as text: UTF-8 where it is valid (messages in any language), else
// byte by byte; trailing line ends dropped and control characters shown as '.'.
export function infoText(bytes) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    text = Array.from(bytes, (b) => String.fromCharCode(b)).join('');
  }
  return text.replace(/[\r\n]+$/, '').replace(/[\u0000-\u001f\u007f-\u009f]/g, '.');
}

export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Returns null for text that is not Base64.
export function base64ToBytes(text) {
  let binary;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// ---- saving offline and the cache panel -------------------------------------------------

// A save's bar as fractions of its tiles: those obtained so far (saved, or kept as a coarser
// tile where there is no imagery) and, apart from them, those that failed; the rest is to come.
export function saveBarParts({ done = 0, failed = 0, total = 0 }) {
  if (!(total > 0)) return { ok: 0, failed: 0 };
  const f = Math.min(Math.max(0, Number(failed) || 0), total);
  const d = Math.min(Math.max(f, Number(done) || 0), total);
  return { ok: (d - f) / total, failed: f / total };
}

// What a finished save reports: its counts and, when tiles failed, what the user can do.
// Saving again is cheap: a tile already saved, or cached while browsing, is not downloaded.
// online: false when the system knows it has no network.
export function saveReport({ saved = 0, failed = 0, noImagery = 0 }, { online = true } = {}) {
  const parts = [`Saved ${formatCount(saved)}`];
  if (failed) parts.push(`${formatCount(failed)} failed`);
  if (noImagery) parts.push(`${formatCount(noImagery)} without imagery (coarser tiles kept instead)`);
  let advice = '';
  if (failed) {
    const again = 'saving the same view again fetches only what is missing.';
    if (!online) advice = `This computer is offline; once it is online, ${again}`;
    else if (saved + noImagery === 0) advice = `The map service could not be reached; ${again}`;
    else advice = `The map service did not send every tile; ${again}`;
  }
  return { text: parts.join('; ') + '.', advice };
}

// The cache panel's figure: a count of files and the sum of their sizes, which is less than
// the disk space they take up (every file fills whole blocks, directories take some too).
export function cacheFigure({ count, bytes }) {
  return `${formatCount(count)} ${count === 1 ? 'tile' : 'tiles'}, ${formatBytes(bytes)} of tile data.`;
}

// ---- AX.25 ----------------------------------------------------------------------------
//
// A UI frame as a KISS TNC or the radio takes it (no flags, no FCS):
//   destination (7) | source (7) | up to 8 digipeaters (7 each) | control 0x03 | PID | info
// Each address: six callsign characters shifted left by one bit, space-padded, then the SSID
// byte  C/H RR SSID E : C is the command/response bit (destination and source), H the
// has-been-repeated bit (digipeaters), RR reserved (set to 11), E set on the last address.

export const AX25_CONTROL_UI = 0x03;
export const AX25_PID_NO_LAYER3 = 0xf0;

// "n0call-7" -> {call: "N0CALL", ssid: 7}. Throws an Error whose message says what is wrong.
export function parseCallsign(text) {
  const m = /^([A-Za-z0-9]{1,6})(?:-(\d{1,2}))?$/.exec(String(text).trim());
  if (!m) {
    throw new Error(`"${text}" is not a callsign: use 1 to 6 letters or digits, then -SSID if needed.`);
  }
  const ssid = m[2] === undefined ? 0 : Number(m[2]);
  if (ssid > 15) throw new Error(`"${text}": the SSID must be 0 to 15.`);
  return { call: m[1].toUpperCase(), ssid };
}

// Digipeater path typed by the user: callsigns separated by commas or blanks; may be empty.
export function parsePath(text) {
  const parts = String(text).split(/[\s,]+/).filter((p) => p.length > 0);
  if (parts.length > MAX_DIGIPEATERS) {
    throw new Error(`At most ${MAX_DIGIPEATERS} digipeaters.`);
  }
  return parts.map(parseCallsign);
}

export function formatCallsign({ call, ssid }) {
  return ssid ? `${call}-${ssid}` : call;
}

function encodeAddress(out, offset, { call, ssid }, highBit, last) {
  const padded = call.padEnd(6, ' ');
  for (let i = 0; i < 6; i++) out[offset + i] = padded.charCodeAt(i) << 1;
  out[offset + 6] = (highBit ? 0x80 : 0) | 0x60 | ((ssid & 0x0f) << 1) | (last ? 0x01 : 0);
}

// Builds a UI command frame. source, destination: {call, ssid}; path: list of those;
// info: Uint8Array or text (sent as UTF-8).
export function encodeUiFrame({ source, destination, path = [], info }) {
  for (const a of [destination, source, ...path]) {
    if (!/^[A-Z0-9]{1,6}$/.test(a.call) || !(a.ssid >= 0 && a.ssid <= 15)) {
      throw new Error(`Invalid address ${a.call}-${a.ssid}.`);
    }
  }
  if (path.length > MAX_DIGIPEATERS) throw new Error(`At most ${MAX_DIGIPEATERS} digipeaters.`);
  const infoBytes = typeof info === 'string' ? new TextEncoder().encode(info) : info;
  const header = 7 * (2 + path.length);
  const frame = new Uint8Array(header + 2 + infoBytes.length);
  // A command frame: C set in the destination, clear in the source.
  encodeAddress(frame, 0, destination, true, false);
  encodeAddress(frame, 7, source, false, path.length === 0);
  path.forEach((digi, i) => encodeAddress(frame, 14 + 7 * i, digi, false, i === path.length - 1));
  frame[header] = AX25_CONTROL_UI;
  frame[header + 1] = AX25_PID_NO_LAYER3;
  frame.set(infoBytes, header + 2);
  return frame;
}

function decodeAddress(bytes, offset) {
  let call = '';
  for (let i = 0; i < 6; i++) {
    const b = bytes[offset + i];
    if (b & 0x01) return null; // the extension bit only ever sits in the SSID byte
    call += String.fromCharCode(b >> 1);
  }
  call = call.replace(/ +$/, '');
  if (!/^[A-Z0-9]{1,6}$/.test(call)) return null;
  const s = bytes[offset + 6];
  return { call, ssid: (s >> 1) & 0x0f, high: (s & 0x80) !== 0, last: (s & 0x01) !== 0 };
}

// Parses a UI frame; null for anything else (other frame types, malformed addresses, a
// frame cut short). Result: {destination, source, path: [{call, ssid, repeated}], pid, info}.
export function decodeUiFrame(bytes) {
  const addresses = [];
  let offset = 0;
  for (;;) {
    if (addresses.length === 2 + MAX_DIGIPEATERS || offset + 7 > bytes.length) return null;
    const a = decodeAddress(bytes, offset);
    if (!a) return null;
    addresses.push(a);
    offset += 7;
    if (a.last) break;
  }
  if (addresses.length < 2 || offset + 2 > bytes.length) return null;
  // UI, with or without the poll/final bit.
  if ((bytes[offset] & ~0x10) !== AX25_CONTROL_UI) return null;
  const [dst, src, ...digis] = addresses;
  return {
    destination: { call: dst.call, ssid: dst.ssid },
    source: { call: src.call, ssid: src.ssid },
    path: digis.map((d) => ({ call: d.call, ssid: d.ssid, repeated: d.high })),
    pid: bytes[offset + 1],
    info: bytes.subarray(offset + 2),
  };
}

// How the radio panel shows a received frame: an AX.25 UI frame as "SRC > DST via PATH" and
// its information text; anything else as hex and printable text.
export function describeFrame(bytes) {
  const ui = decodeUiFrame(bytes);
  if (ui) {
    const path = ui.path.map((d) => formatCallsign(d) + (d.repeated ? '*' : ''));
    return {
      kind: 'ax25',
      header:
        `${formatCallsign(ui.source)} > ${formatCallsign(ui.destination)}` +
        (path.length ? ` via ${path.join(', ')}` : ''),
      text: infoText(ui.info),
    };
  }
  return { kind: 'raw', header: `${bytes.length} bytes: ${toHex(bytes)}`, text: toPrintable(bytes) };
}

// ---- sending, and the frames not sent yet ----------------------------------------------

// What the send form holds, checked: {frame, source, destination, path, text}, or {error,
// field} with field one of 'source', 'destination', 'path', 'text' (the one to fix).
export function readSendForm({ source, destination, path, text }) {
  const fail = (error, field) => ({ error, field });
  if (!String(source).trim()) return fail('From: enter your callsign, for example N0CALL-7.', 'source');
  let src, dst, digis;
  try { src = parseCallsign(source); } catch (err) { return fail(`From: ${err.message}`, 'source'); }
  if (!String(destination).trim()) return fail('To: enter a destination, for example APRS.', 'destination');
  try { dst = parseCallsign(destination); } catch (err) { return fail(`To: ${err.message}`, 'destination'); }
  try { digis = parsePath(path); } catch (err) { return fail(`Path: ${err.message}`, 'path'); }
  // A frame of blanks says nothing and still keeps the channel busy.
  if (!String(text).trim()) return fail('Enter the text to send.', 'text');
  const frame = encodeUiFrame({ source: src, destination: dst, path: digis, info: text });
  if (frame.length > MAX_FRAME_BYTES) {
    const room = MAX_FRAME_BYTES - (frame.length - new TextEncoder().encode(text).length);
    return fail(`The text is too long: at most ${room} bytes with this path.`, 'text');
  }
  return { frame, source: src, destination: dst, path: digis, text };
}

// "N0CALL-7 > APRS via WIDE1-1: text", as the page shows a frame it sends.
export function sendLine({ source, destination, path = [], text }) {
  const via = path.length ? ` via ${path.map(formatCallsign).join(', ')}` : '';
  return `${formatCallsign(source)} > ${formatCallsign(destination)}${via}: ${text}`;
}

// The radio side keeps at most this many frames that wait to be sent, dropping the oldest.
export const MAX_WAITING_FRAMES = 120;
// The status text of every Disconnect, the one moment the radio side drops its waiting frames.
export const RADIO_OFF_TEXT = 'Radio off.';

// How long the radio side waits after sending a frame of `length` bytes before the next.
export function airTimeMs(length) {
  return ((length + 30) * 8 / 1200 + 0.8) * 1000;
}

// The page's picture of the radio side's transmit queue. The radio side queues every frame,
// linked or not, and tells the page only its status: while a link exists it sends the queued
// frames one per air time; losing the link keeps the rest; every Disconnect (answered by
// "Radio off.") drops them all. So the page follows the status events and the pacing rule to
// know which frames are still waiting. Times are milliseconds of a monotonic clock.
// An entry: {id, line, length, waited, leavesAt}; leavesAt is null while no link exists,
// else the estimated time of its sending; waited tells that it was queued without a link.
export class Outbox {
  constructor() {
    this.frames = [];
    this.linked = false;
    this.nextFreeAt = 0;
    this.lastId = 0;
    this.disconnects = []; // for each Disconnect not yet answered: the last frame queued before it
  }

  // A frame handed to the radio side. Returns the frames dropped to keep within the limit.
  add(line, length, now) {
    const entry = { id: ++this.lastId, line, length, waited: !this.linked, leavesAt: null };
    this.frames.push(entry);
    if (this.linked) this.#schedule(entry, now);
    return this.frames.length > MAX_WAITING_FRAMES ? this.frames.splice(0, this.frames.length - MAX_WAITING_FRAMES) : [];
  }

  // The page asked for a Disconnect: its "Radio off." drops the frames queued before it,
  // not those sent after it.
  disconnecting() {
    this.disconnects.push(this.lastId);
  }

  // A status event. Returns the frames that it dropped.
  status(connected, text, now) {
    if (text === RADIO_OFF_TEXT) {
      const upTo = this.disconnects.length ? this.disconnects.shift() : Infinity;
      const dropped = this.frames.filter((f) => f.id <= upTo);
      this.frames = this.frames.filter((f) => f.id > upTo);
      this.linked = false;
      return dropped;
    }
    if (connected && !this.linked) {
      // A new link: the queued frames go out at once, one per air time.
      this.linked = true;
      this.nextFreeAt = now;
      for (const f of this.frames) this.#schedule(f, now);
    } else if (!connected && this.linked) {
      // The link is lost: what has not gone yet waits for the next one.
      this.linked = false;
      for (const f of this.frames) if (f.leavesAt > now) f.leavesAt = null;
    }
    return [];
  }

  // Takes out the frames whose time to be sent has come, and returns them.
  due(now) {
    const gone = this.frames.filter((f) => f.leavesAt !== null && f.leavesAt <= now);
    this.frames = this.frames.filter((f) => !gone.includes(f));
    return gone;
  }

  // When the next frame leaves, or null when none is due to.
  nextDue() {
    const times = this.frames.filter((f) => f.leavesAt !== null).map((f) => f.leavesAt);
    return times.length ? Math.min(...times) : null;
  }

  #schedule(f, now) {
    f.leavesAt = Math.max(now, this.nextFreeAt);
    this.nextFreeAt = f.leavesAt + airTimeMs(f.length);
  }
}

// What the page says after a Send: queued for the link there is, or waiting for one.
export function sendResultText(line, linked) {
  if (linked) return `Queued ${line}`;
  return `Waiting for a radio link: ${line}. It goes out once a radio is linked; Disconnect drops it.`;
}

// What the page says about frames that left the outbox: `how` is 'sent' (gone to the radio
// once it linked), 'disconnect' (dropped by Disconnect) or 'limit' (the oldest past the limit).
export function outboxReport(how, entries) {
  const n = entries.length;
  const what = n === 1 ? entries[0].line : `${formatCount(n)} frames`;
  if (how === 'sent') return `Sent once the radio linked: ${what}${n === 1 ? '' : '.'}`;
  if (how === 'disconnect') return `Disconnect dropped ${n === 1 ? `a frame not sent yet: ${what}` : `${what} not sent yet.`}`;
  return `Dropped the oldest unsent ${n === 1 ? 'frame' : `${formatCount(n)} frames`}: at most ${MAX_WAITING_FRAMES} wait for a radio.`;
}

// The note under the list of frames not sent yet.
export function outboxNote(linked) {
  return linked
    ? 'Going out to the radio, one at a time.'
    : 'No radio is linked: these go out once one is. Disconnect drops them.';
}

// ---- times of received frames ----------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, '0');

// "14:03:07" for a time of today (local time), "2026-12-11 14:03:07" for any other day.
export function frameTimeLabel(at, now) {
  const time = `${pad2(at.getHours())}:${pad2(at.getMinutes())}:${pad2(at.getSeconds())}`;
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() &&
    at.getDate() === now.getDate();
  return sameDay ? time : `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())} ${time}`;
}

// Milliseconds from now to the next local midnight, when "today" changes.
export function msUntilTomorrow(now) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1) - now;
}

// ---- PDF summary --------------------------------------------------------------------

function fixed(value, digits) {
  return (Math.round(value * 10 ** digits) / 10 ** digits).toFixed(digits);
}

export function formatLatLng(lat, lng) {
  const ns = lat >= 0 ? 'N' : 'S';
  const ew = lng >= 0 ? 'E' : 'W';
  return `${fixed(Math.abs(lat), 5)}° ${ns}, ${fixed(Math.abs(lng), 5)}° ${ew}`;
}

// The largest size of a width x height picture that fits into maxWidth x maxHeight, with its
// proportions kept; zero for a picture without area.
export function fitBox(width, height, maxWidth, maxHeight) {
  if (!(width > 0 && height > 0)) return { width: 0, height: 0 };
  const scale = Math.min(maxWidth / width, maxHeight / height);
  return { width: width * scale, height: height * scale };
}

// Wraps a longitude that a panned map may have carried past ±180 back into range.
export function wrapLng(lng) {
  const w = ((((lng + 180) % 360) + 360) % 360) - 180;
  return w === -180 && lng > 0 ? 180 : w;
}

// Lines of the one-page summary of a view, in order, as [label, value] pairs and frame lines.
// view: {center: {lat, lng}, zoom, bounds, sourceName, sourceKey}; cache: {count, bytes} or
// null; frames: [{time, header, text}] newest first; maxFrames: how many fit on the page.
export function summaryLines({ view, cache, frames, maxFrames = 25, created }) {
  const b = view.bounds;
  const facts = [
    ['Created', created],
    ['Centre', formatLatLng(view.center.lat, wrapLng(view.center.lng))],
    ['Zoom', String(view.zoom)],
    ['North', `${fixed(b.north, 5)}°`],
    ['South', `${fixed(b.south, 5)}°`],
    ['West', `${fixed(wrapLng(b.west), 5)}°`],
    ['East', `${fixed(wrapLng(b.east), 5)}°`],
    ['Map source', `${view.sourceName} (${view.sourceKey})`],
    ['Cached tiles', cache ? cacheFigure(cache).slice(0, -1) : 'not known'],
    ['Received frames', formatCount(frames.length)],
  ];
  const shown = frames.slice(0, maxFrames).map((f) => `${f.time}  ${f.header}${f.text ? ': ' + f.text : ''}`);
  if (frames.length > maxFrames) shown.push(`(${formatCount(frames.length - maxFrames)} older frames not shown)`);
  return { facts, frames: shown };
}
