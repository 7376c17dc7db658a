// The program's own page: a map with offline tiles, the tile cache, the radio and a PDF
// summary. Native services are reached through window.webkit.messageHandlers.<channel>;
// a feature whose channel is missing (a plain browser) is switched off.
import {
  MAX_TILES,
  WARN_TILES,
  countTiles,
  tilesForView,
  formatCount,
  formatLatLng,
  wrapLng,
  bytesToBase64,
  base64ToBytes,
  describeFrame,
  formatCallsign,
  readSendForm,
  sendLine,
  sendResultText,
  Outbox,
  outboxReport,
  outboxNote,
  frameTimeLabel,
  msUntilTomorrow,
  summaryLines,
} from './logic.js';
import { saveBarParts, saveReport, cacheFigure, fitBox } from './logic.js';

const $ = (id) => document.getElementById(id);
const MAX_ZOOM = 19;
const MAX_SAVE_LEVELS = 6;
const MAX_FRAMES_SHOWN = 200;
const STORE = { view: 'pelliton.view', source: 'pelliton.source', callsign: 'pelliton.callsign' };
const openQuestions = new Map(); // inline question box -> answer(value)

// ---- tile sources ---------------------------------------------------------------------

const NATIONAL_MAP = 'https://basemap.nationalmap.gov';
const WORLD = 'https://server.arcgisonline.com';
const MOSAIC = 'https://titiler.xyz';
const mosaic = (file) =>
  `${MOSAIC}/mosaicjson/tiles/WebMercatorQuad/{z}/{x}/{y}.png?url=s3://naip-visualization/regions/${file}`;
const USGS = 'USGS The National Map';
const NAIP = 'Imagery: USDA NAIP';

// key: the source name the native side knows (cache key, `base` of tiles messages).
const SOURCES = [
  { key: 'utopo', name: 'USGS Topo', attribution: USGS,
    url: `${NATIONAL_MAP}/arcgis/rest/services/USGSTopo/MapServer/tile/{z}/{y}/{x}` },
  { key: 'usat', name: 'USGS Imagery', attribution: USGS,
    url: `${NATIONAL_MAP}/arcgis/rest/services/USGSImageryOnly/MapServer/tile/{z}/{y}/{x}` },
  { key: 'uimtopo', name: 'USGS Imagery Topo', attribution: USGS,
    url: `${NATIONAL_MAP}/arcgis/rest/services/USGSImageryTopo/MapServer/tile/{z}/{y}/{x}` },
  { key: 'etopo', name: 'World Topographic (Esri)',
    attribution: 'Tiles © Esri — Esri, HERE, Garmin, USGS, FAO, NPS, NRCAN and the GIS user community',
    url: `${WORLD}/ArcGIS/rest/services/World_Topo_Map/MapServer/tile/{z}/{y}/{x}` },
  { key: 'esat', name: 'World Imagery (Esri)',
    attribution: 'Tiles © Esri — Source: Esri, Maxar, Earthstar Geographics and the GIS user community',
    url: `${WORLD}/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}` },
  { key: 'ehill', name: 'World Hillshade (Esri)',
    attribution: 'Tiles © Esri — Source: Esri, USGS, NGA, NASA, CGIAR and the GIS user community',
    url: `${WORLD}/ArcGIS/rest/services/Elevation/World_Hillshade/MapServer/tile/{z}/{y}/{x}` },
  { key: 'naiptestnortheast', name: 'NAIP Imagery, Northeast', attribution: NAIP, url: mosaic('northeast_mosaic.json') },
  { key: 'naiptestsoutheast', name: 'NAIP Imagery, Southeast', attribution: NAIP, url: mosaic('southeast_mosaic.json') },
  { key: 'naiptestmidwest', name: 'NAIP Imagery, Midwest', attribution: NAIP, url: mosaic('midwest_mosaic.json') },
  { key: 'naiptestsouthwest', name: 'NAIP Imagery, Southwest', attribution: NAIP, url: mosaic('southwest_mosaic.json') },
  { key: 'naiptestwest', name: 'NAIP Imagery, West', attribution: NAIP, url: mosaic('west_mosaic.json') },
];
const sourceByKey = new Map(SOURCES.map((s) => [s.key, s]));

// The tile hooks are defined by tile-hooks.js, ahead of everything else of the page, where
// the desktop program's initialisation script finds them and hands over its offline scheme.
const layers = new Map();
let tileScheme = null;
let schemeReady = null; // resolves once the map may request tiles
// Bumped by a clear: the web view keeps the tiles it has shown (they may be cached for a
// year), so the layers ask again under a new address, which the scheme server reads without
// its query.
let tileGeneration = 0;
const desktop = Boolean(window.__vyDesktop);
{
  let ready;
  schemeReady = new Promise((resolve) => { ready = resolve; });
  window.__vyTiles.setTemplates(Object.fromEntries(SOURCES.map((s) => [s.key, s.url])));
  window.__vyTiles.onScheme((fn) => {
    tileScheme = fn;
    for (const [key, layer] of layers) layer.setUrl(urlFor(key));
    ready();
  });
  // In a browser the services' own addresses are final. In the program, wait for the
  // scheme, so that no tile is fetched past the offline cache; if it never comes, go on.
  if (!desktop) ready();
  else setTimeout(ready, 5000);
}
function urlFor(key) {
  const url = (tileScheme ?? window.VYNativeTiles.scheme)(key);
  if (!tileGeneration || !url) return url;
  return `${url}${url.includes('?') ? '&' : '?'}cleared=${tileGeneration}`;
}

// ---- native channels -------------------------------------------------------------------

function channel(name) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const ch = handlers && handlers[name];
  return ch && typeof ch.postMessage === 'function' ? ch : null;
}
function post(name, msg) {
  const ch = channel(name);
  if (!ch) return false;
  try {
    ch.postMessage(msg);
    return true;
  } catch (e) {
    console.error(`posting on ${name} failed`, e);
    return false;
  }
}

let nextReqId = 1;
const tileRequests = new Map(); // reqId -> {progress(data), done(data)}
const fileRequests = new Map(); // reqId -> outcome(ok, text)

window.__tileEvent = (reqId, type, data) => {
  const r = tileRequests.get(Number(reqId));
  if (!r) return;
  if (type === 'progress') r.progress?.(data || {});
  else if (type === 'done') {
    tileRequests.delete(Number(reqId));
    r.done(data || {});
  }
};
window.__fileEvent = (reqId, ok, text) => {
  const r = fileRequests.get(Number(reqId));
  if (!r) return;
  fileRequests.delete(Number(reqId));
  r(Boolean(ok), String(text));
};
window.__radioEvent = (type, data) => {
  if (type === 'status') showRadioStatus(Boolean(data?.connected), String(data?.text ?? ''));
  else if (type === 'rx') receiveFrame(String(data?.frame ?? ''));
};

function tilesRequest(msg, handlers) {
  const reqId = nextReqId++;
  tileRequests.set(reqId, handlers);
  if (!post('tiles', { ...msg, reqId })) {
    tileRequests.delete(reqId);
    return null;
  }
  return reqId;
}

function store(key, value) {
  try { localStorage.setItem(key, value); } catch { /* storage off: nothing is remembered */ }
}
function load(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

// ---- map -------------------------------------------------------------------------------

const saved = (() => {
  try { return JSON.parse(load(STORE.view) || 'null'); } catch { return null; }
})();
const map = L.map('map', {
  center: saved ? [saved.lat, saved.lng] : [39.5, -98.35],
  zoom: saved ? saved.zoom : 4,
  minZoom: 2,
  maxZoom: MAX_ZOOM,
  worldCopyJump: true,
});
// Plain text: a link would take the program's only window away from the page.
map.attributionControl.setPrefix('Leaflet');
L.control.scale().addTo(map);

let currentKey = sourceByKey.has(load(STORE.source)) ? load(STORE.source) : 'utopo';
let currentLayer = null;

function layerFor(key) {
  let layer = layers.get(key);
  if (!layer) {
    const s = sourceByKey.get(key);
    // In the program the tiles come from vytile with CORS, so that the PDF can draw them
    // (a picture of an image taken without it could not be read back).
    layer = L.tileLayer(urlFor(key), { maxZoom: MAX_ZOOM, attribution: s.attribution, crossOrigin: desktop });
    layer.on('load', () => requestCacheInfo());
    layers.set(key, layer);
  }
  return layer;
}

async function showSource(key) {
  currentKey = key;
  store(STORE.source, key);
  await schemeReady;
  if (key !== currentKey) return;
  const layer = layerFor(key);
  if (currentLayer === layer) return;
  if (currentLayer) map.removeLayer(currentLayer);
  currentLayer = layer;
  layer.addTo(map);
}

const sourceSelect = $('source');
for (const s of SOURCES) sourceSelect.add(new Option(s.name, s.key));
sourceSelect.value = currentKey;
sourceSelect.addEventListener('change', () => {
  showSource(sourceSelect.value);
  updateTileCount();
});
showSource(currentKey);

function viewBounds() {
  const b = map.getBounds();
  return { north: b.getNorth(), south: b.getSouth(), west: b.getWest(), east: b.getEast() };
}

function onViewChange() {
  const c = map.getCenter();
  $('view-readout').textContent = `Centre ${formatLatLng(c.lat, wrapLng(c.lng))} · zoom ${map.getZoom()}`;
  store(STORE.view, JSON.stringify({ lat: c.lat, lng: wrapLng(c.lng), zoom: map.getZoom() }));
  updateLevels();
  updateTileCount();
}
map.on('moveend zoomend', onViewChange);

// ---- save this view offline ------------------------------------------------------------

const levelsSelect = $('levels');

function updateLevels() {
  const z = map.getZoom();
  const chosen = Number(levelsSelect.value || 2);
  levelsSelect.textContent = '';
  for (let n = 0; n <= MAX_SAVE_LEVELS && z + n <= MAX_ZOOM; n++) {
    levelsSelect.add(new Option(n === 0 ? `${z} only` : `${z} to ${z + n}`, String(n)));
  }
  levelsSelect.value = String(Math.min(chosen, levelsSelect.options.length - 1));
}

function plannedSave() {
  const zFrom = map.getZoom();
  const zTo = zFrom + Number(levelsSelect.value || 0);
  const bounds = viewBounds();
  return { zFrom, zTo, bounds, count: countTiles(bounds, zFrom, zTo) };
}

function updateTileCount() {
  const { count } = plannedSave();
  const p = $('tile-count');
  p.classList.toggle('warn', count > WARN_TILES && count <= MAX_TILES);
  p.classList.toggle('error', count > MAX_TILES);
  if (count > MAX_TILES) {
    p.textContent = `${formatCount(count)} tiles: too many. Zoom in or choose fewer levels ` +
      `(at most ${formatCount(MAX_TILES)}).`;
  } else if (count > WARN_TILES) {
    p.textContent = `${formatCount(count)} tiles: a large download that will take a while.`;
  } else {
    p.textContent = `${formatCount(count)} tiles.`;
  }
  $('save-offline').disabled = !channel('tiles') || count > MAX_TILES;
  // A question about another view's count no longer holds.
  cancelQuestion($('large-confirm'));
}
levelsSelect.addEventListener('change', updateTileCount);

// An inline yes/no question; resolves true for yes. Focus goes to the safe answer.
function ask(box, yes, no, question) {
  cancelQuestion(box);
  if (question !== undefined) box.querySelector('p').textContent = question;
  box.hidden = false;
  no.focus();
  return new Promise((resolve) => {
    const answer = (value) => {
      box.hidden = true;
      yes.onclick = no.onclick = box.onkeydown = null;
      openQuestions.delete(box);
      resolve(value);
    };
    openQuestions.set(box, answer);
    yes.onclick = () => answer(true);
    no.onclick = () => answer(false);
    box.onkeydown = (e) => { if (e.key === 'Escape') answer(false); };
  });
}
function cancelQuestion(box) {
  openQuestions.get(box)?.(false);
}

$('save-offline').addEventListener('click', async () => {
  const plan = plannedSave();
  if (plan.count > MAX_TILES) return;
  if (plan.count > WARN_TILES) {
    const go = await ask($('large-confirm'), $('large-yes'), $('large-no'),
      `Save ${formatCount(plan.count)} tiles? This can take a long time and a lot of disk space.`);
    if (!go) {
      if (!$('save-offline').disabled) $('save-offline').focus();
      return;
    }
  }
  startSave(plan);
});

function startSave({ zFrom, zTo, bounds }) {
  const source = sourceByKey.get(currentKey);
  const coords = tilesForView(bounds, zFrom, zTo);
  const item = document.createElement('li');
  item.className = 'save';
  const title = document.createElement('div');
  title.className = 'save-title';
  title.textContent = `${source.name}, zoom ${zFrom === zTo ? zFrom : `${zFrom}–${zTo}`}: ${formatCount(coords.length)} tiles`;
  // The bar: tiles obtained, then, apart and marked, tiles that failed; the rest to come.
  const total = coords.length;
  const bar = document.createElement('div');
  bar.className = 'save-bar';
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', title.textContent);
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', String(total));
  const okPart = document.createElement('span');
  okPart.className = 'bar-ok';
  const failedPart = document.createElement('span');
  failedPart.className = 'bar-failed';
  bar.append(okPart, failedPart);
  const showBar = (done, failed) => {
    const parts = saveBarParts({ done, failed, total });
    // Through the style object: the page's policy refuses style attributes.
    okPart.style.width = `${parts.ok * 100}%`;
    failedPart.style.width = `${parts.failed * 100}%`;
    bar.setAttribute('aria-valuenow', String(Math.max(0, done - failed)));
    bar.setAttribute('aria-valuetext', `${formatCount(Math.max(0, done - failed))} of ${formatCount(total)} saved` +
      (failed ? `, ${formatCount(failed)} failed` : ''));
  };
  showBar(0, 0);
  const status = document.createElement('div');
  status.className = 'save-status';
  status.textContent = 'Starting…';
  item.append(title, bar, status);
  $('saves').prepend(item);

  let shown = 0;
  const reqId = tilesRequest({ op: 'cache', base: source.key, coords }, {
    progress(d) {
      // Progress reports may arrive out of order: never move the bar back.
      if (d.done < shown) return;
      shown = d.done;
      showBar(d.done, d.failed || 0);
      status.textContent = `${formatCount(d.done)} of ${formatCount(d.total)} done` +
        (d.failed ? `, ${formatCount(d.failed)} failed` : '') + '.';
    },
    done(d) {
      showBar(total, Number(d.failed) || 0);
      item.classList.add('finished');
      const report = saveReport({ saved: Number(d.saved) || 0, failed: Number(d.failed) || 0,
                                  noImagery: Number(d.noImagery) || 0 }, { online: navigator.onLine });
      status.textContent = report.text;
      if (report.advice) {
        const advice = document.createElement('div');
        advice.className = 'save-advice';
        advice.textContent = report.advice;
        status.after(advice);
      }
      item.classList.toggle('had-failures', Boolean(d.failed));
      const dismiss = document.createElement('button');
      dismiss.type = 'button';
      dismiss.className = 'dismiss';
      dismiss.textContent = 'Dismiss';
      dismiss.setAttribute('aria-label', `Dismiss: ${title.textContent}`);
      dismiss.addEventListener('click', () => {
        const next = item.nextElementSibling || item.previousElementSibling;
        item.remove();
        (next?.querySelector('button') || $('save-offline')).focus();
      });
      item.append(dismiss);
      requestCacheInfo();
    },
  });
  item.dataset.reqId = String(reqId);
  if (reqId === null) {
    status.textContent = 'Not started: the program is not reachable.';
  }
}

// ---- tile cache ------------------------------------------------------------------------

let lastCacheInfo = null;
// One count at a time: what asks while one runs gets the next one, which starts afterwards
// and so sees every change made before it was asked for.
let counting = false;
let countAgain = null; // callbacks waiting for the next count

// Counts the cache and shows the figure; then() runs once it is shown (or at once when the
// program is not reachable). The figure shown stays until the new one comes.
function requestCacheInfo(then) {
  if (counting) {
    countAgain ??= [];
    if (then) countAgain.push(then);
    return;
  }
  const waiting = then ? [then] : [];
  const id = tilesRequest({ op: 'info' }, {
    done(d) {
      counting = false;
      lastCacheInfo = { count: Number(d.count) || 0, bytes: Number(d.bytes) || 0 };
      // Unchanged figures are not written again, so that a screen reader does not repeat them.
      const figure = cacheFigure(lastCacheInfo);
      if ($('cache-info').textContent !== figure) $('cache-info').textContent = figure;
      for (const f of waiting) f();
      if (countAgain) {
        const next = countAgain;
        countAgain = null;
        requestCacheInfo(() => next.forEach((f) => f()));
      }
    },
  });
  if (id === null) {
    for (const f of waiting) f();
    return;
  }
  counting = true;
  if (!lastCacheInfo) $('cache-info').textContent = 'Counting…';
}

$('cache-refresh').addEventListener('click', () => requestCacheInfo());

$('cache-release').addEventListener('click', () => {
  const { zFrom, zTo, bounds, count } = plannedSave();
  if (count > MAX_TILES) {
    $('cache-result').textContent = 'Too many tiles in this view: zoom in or choose fewer levels.';
    return;
  }
  const source = sourceByKey.get(currentKey);
  $('cache-result').textContent = 'Releasing…';
  tilesRequest({ op: 'release', base: source.key, coords: tilesForView(bounds, zFrom, zTo) }, {
    done(d) {
      const n = Number(d.released) || 0;
      $('cache-result').textContent = `Released ${formatCount(n)} saved ${n === 1 ? 'tile' : 'tiles'} ` +
        `of ${source.name}, zoom ${zFrom}–${zTo}: the cache may now trim them.`;
      requestCacheInfo();
    },
  });
});

$('cache-clear').addEventListener('click', async () => {
  const yes = await ask($('clear-confirm'), $('clear-yes'), $('clear-no'));
  $('cache-clear').focus();
  if (!yes) return;
  $('cache-result').textContent = 'Clearing…';
  const saves = Array.from($('saves').children);
  tilesRequest({ op: 'clear' }, {
    done() {
      $('cache-result').textContent = 'The tile cache is empty.';
      requestCacheInfo();
      // The map shows what is there now: tiles come again from the service, or not at all.
      tileGeneration++;
      for (const [key, layer] of layers) layer.setUrl(urlFor(key));
      markCleared(saves);
    },
  });
});

// The reports of saves made before a clear: their tiles are gone.
function markCleared(items) {
  const now = new Date();
  const at = `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}`;
  for (const item of items) {
    if (!item.isConnected) continue;
    item.classList.add('cleared');
    item.querySelector('.save-advice')?.remove(); // what it said to do no longer applies
    let note = item.querySelector('.save-cleared');
    if (!note) {
      note = document.createElement('div');
      note.className = 'save-cleared';
      item.querySelector('.save-status').after(note);
    }
    note.textContent = item.classList.contains('finished')
      ? `Deleted by the clear at ${at}: save this view again to have it offline.`
      : `The clear at ${at} deleted the tiles saved until then: save this view again when this save ends.`;
  }
}

// ---- radio -----------------------------------------------------------------------------

const frames = []; // newest first: {at, time, header, text, kind}
const outbox = new Outbox();

function showRadioStatus(connected, text) {
  const flag = $('radio-linked');
  flag.textContent = connected ? 'Linked' : 'Not linked';
  $('radio-status').classList.toggle('connected', connected);
  $('radio-text').textContent = text;
  const wasLinked = outbox.linked;
  const dropped = outbox.status(connected, text, performance.now());
  if (outbox.linked && !wasLinked) sentSinceLink = [];
  if (dropped.length) tellSendResult(outboxReport('disconnect', dropped));
  updateOutbox();
}

function tellSendResult(text) {
  const result = $('send-result');
  result.classList.remove('error');
  result.textContent = text;
}

// The frames handed to the radio side and not sent yet, until they are sent or dropped.
let outboxTimer = null;
let sentSinceLink = []; // frames that had waited, sent since the link came: told as one
function updateOutbox() {
  const now = performance.now();
  const sent = outbox.due(now).filter((f) => f.waited);
  if (sent.length) {
    sentSinceLink.push(...sent);
    tellSendResult(outboxReport('sent', sentSinceLink));
  }
  clearTimeout(outboxTimer);
  const next = outbox.nextDue();
  outboxTimer = next === null ? null : setTimeout(updateOutbox, Math.max(0, next - now));

  const list = $('outbox-frames');
  list.textContent = '';
  for (const f of outbox.frames) {
    const li = document.createElement('li');
    li.className = 'frame';
    const state = document.createElement('span');
    state.className = 'outbox-state';
    state.textContent = f.leavesAt === null ? 'Waiting' : 'Going out';
    const line = document.createElement('span');
    line.textContent = f.line;
    li.append(state, line);
    list.append(li);
  }
  $('outbox-note').textContent = outboxNote(outbox.linked);
  $('outbox').hidden = outbox.frames.length === 0;
}

// Times of today show as a time, of any other day with the date: brought up to date with
// each new frame and at midnight.
let relabelTimer = null;
function relabelFrames() {
  const now = new Date();
  for (const f of frames) f.time = frameTimeLabel(f.at, now);
  for (const t of $('frames').querySelectorAll('time')) t.textContent = frameTimeLabel(new Date(t.dateTime), now);
  clearTimeout(relabelTimer);
  relabelTimer = setTimeout(relabelFrames, msUntilTomorrow(now) + 1000);
}

function receiveFrame(base64) {
  const bytes = base64ToBytes(base64);
  if (!bytes) return;
  const d = describeFrame(bytes);
  const at = new Date();
  const entry = { at, time: frameTimeLabel(at, at), header: d.header, text: d.text, kind: d.kind };
  frames.unshift(entry);
  if (frames.length > MAX_FRAMES_SHOWN) frames.length = MAX_FRAMES_SHOWN;

  const li = document.createElement('li');
  li.className = `frame ${d.kind}`;
  const head = document.createElement('div');
  head.className = 'frame-head';
  const time = document.createElement('time');
  time.dateTime = at.toISOString();
  time.textContent = entry.time;
  const who = document.createElement('span');
  who.textContent = d.header;
  head.append(time, who);
  const body = document.createElement('div');
  body.className = 'frame-text';
  body.textContent = d.text;
  li.append(head, body);
  const list = $('frames');
  list.prepend(li);
  while (list.children.length > MAX_FRAMES_SHOWN) list.lastElementChild.remove();
  $('frames-empty').hidden = true;
  relabelFrames();
}

$('radio-connect').addEventListener('click', () => post('radio', { op: 'connect' }));
$('radio-disconnect').addEventListener('click', () => {
  if (post('radio', { op: 'disconnect' })) outbox.disconnecting();
});

const sourceInput = $('send-source');
sourceInput.value = load(STORE.callsign) || '';
const sendFields = { source: sourceInput, destination: $('send-dest'), path: $('send-path'), text: $('send-text') };

$('send-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const result = $('send-result');
  result.classList.remove('error');
  const fail = (message, field) => {
    result.textContent = message;
    result.classList.add('error');
    field?.focus();
  };
  const send = readSendForm(Object.fromEntries(Object.entries(sendFields).map(([k, el]) => [k, el.value])));
  if (send.error) return fail(send.error, sendFields[send.field]);
  store(STORE.callsign, formatCallsign(send.source));
  sourceInput.value = formatCallsign(send.source);
  if (!post('radio', { op: 'send', frame: bytesToBase64(send.frame) })) {
    return fail('Not sent: the program is not reachable.');
  }
  const line = sendLine(send);
  const dropped = outbox.add(line, send.frame.length, performance.now());
  result.textContent = sendResultText(line, outbox.linked) + (dropped.length ? ` ${outboxReport('limit', dropped)}` : '');
  $('send-text').value = '';
  updateOutbox();
});

// ---- PDF summary -----------------------------------------------------------------------

// The PDF's built-in fonts cover Latin-1 only.
const latin1 = (s) => String(s).replace(/[\u2013\u2014]/g, '-').replace(/[^\u0000-\u00ff]/g, '?');

// A picture of the map as shown: the shown layer's loaded tiles, each drawn where it is on
// screen, the coarser levels that Leaflet keeps during a zoom below the current one. Null when
// no tile could be drawn, or the picture cannot be read back (tiles taken without CORS).
function mapPicture() {
  const box = map.getContainer().getBoundingClientRect();
  const holder = currentLayer?.getContainer();
  if (!holder || box.width < 1 || box.height < 1) return null;
  const scale = Math.min(window.devicePixelRatio || 1, 2);
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(box.width * scale);
  canvas.height = Math.round(box.height * scale);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = getComputedStyle(map.getContainer()).backgroundColor || '#ddd';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.scale(scale, scale);
  const levels = Array.from(holder.querySelectorAll('.leaflet-tile-container'))
    .sort((a, b) => (Number(a.style.zIndex) || 0) - (Number(b.style.zIndex) || 0));
  let drawn = 0;
  for (const level of levels) {
    for (const img of level.querySelectorAll('img.leaflet-tile-loaded')) {
      if (!img.complete || !img.naturalWidth) continue;
      const r = img.getBoundingClientRect();
      ctx.drawImage(img, r.left - box.left, r.top - box.top, r.width, r.height);
      drawn++;
    }
  }
  if (!drawn) return null;
  try {
    return { data: canvas.toDataURL('image/jpeg', 0.9), width: box.width, height: box.height };
  } catch (err) {
    console.warn('the map picture cannot be read back', err);
    return null;
  }
}

function buildPdf(created) {
  const { jsPDF } = window.jspdf;
  const doc = new jsPDF({ unit: 'mm', format: 'a4' });
  const left = 18;
  const width = 210 - 2 * left;
  const c = map.getCenter();
  const source = sourceByKey.get(currentKey);
  const lineHeight = 4.2;
  let y = 22;

  doc.setFont('helvetica', 'bold');
  doc.setFontSize(16);
  doc.text('Pelliton map view', left, y);
  y += 7;
  // The map above the figures, with the credit its tiles ask for.
  const picture = mapPicture();
  doc.setFont('helvetica', 'normal');
  doc.setFontSize(7);
  if (picture) {
    const fit = fitBox(picture.width, picture.height, width, 105);
    doc.addImage(picture.data, 'JPEG', left, y, fit.width, fit.height);
    doc.setDrawColor(150);
    doc.rect(left, y, fit.width, fit.height);
    y += fit.height + 3.5;
    doc.text(latin1(`${source.name}. ${source.attribution}`), left, y, { maxWidth: width });
  } else {
    doc.text('No picture of the map: none of its tiles could be drawn.', left, y + 3);
  }
  y += 10;

  const factsHeight = 10 * 6.5;
  const maxFrames = Math.max(0, Math.floor((280 - (y + factsHeight + 12)) / lineHeight) - 1);
  const summary = summaryLines({
    view: { center: { lat: c.lat, lng: c.lng }, zoom: map.getZoom(), bounds: viewBounds(),
            sourceName: source.name, sourceKey: source.key },
    cache: lastCacheInfo,
    frames,
    maxFrames,
    created,
  });

  doc.setFontSize(11);
  for (const [label, value] of summary.facts) {
    doc.setFont('helvetica', 'bold');
    doc.text(latin1(label), left, y);
    doc.setFont('helvetica', 'normal');
    doc.text(latin1(value), left + 40, y);
    y += 6.5;
  }
  y += 6;
  doc.setFont('helvetica', 'bold');
  doc.text('Received frames, newest first', left, y);
  y += 6;
  doc.setFont('courier', 'normal');
  doc.setFontSize(8);
  if (summary.frames.length === 0) doc.text('None.', left, y);
  for (const line of summary.frames) {
    let text = latin1(line);
    while (text.length > 1 && doc.getTextWidth(text) > width) text = text.slice(0, -2) + '>';
    doc.text(text, left, y);
    y += lineHeight;
  }
  return new Uint8Array(doc.output('arraybuffer'));
}

$('save-pdf').addEventListener('click', () => {
  const result = $('pdf-result');
  result.classList.remove('error');
  if (!window.jspdf) {
    result.textContent = "Couldn't save: the PDF library did not load.";
    result.classList.add('error');
    return;
  }
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const stamp = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  const name = `Pelliton view ${stamp} ${pad(now.getHours())}${pad(now.getMinutes())}.pdf`;
  result.textContent = 'Preparing…';
  // Counts the cache first, so that the summary holds the current figure.
  requestCacheInfo(() => {
    let bytes;
    try {
      bytes = buildPdf(`${stamp} ${pad(now.getHours())}:${pad(now.getMinutes())}`);
    } catch (err) {
      result.textContent = `Couldn't save: ${err.message}`;
      result.classList.add('error');
      return;
    }
    const reqId = nextReqId++;
    fileRequests.set(reqId, (ok, text) => {
      result.textContent = ok ? `Saved to ${text}` : text;
      result.classList.toggle('error', !ok && text.startsWith("Couldn't"));
    });
    if (!post('files', { op: 'save', reqId, name, data: bytesToBase64(bytes) })) {
      fileRequests.delete(reqId);
      result.textContent = "Couldn't save: the program is not reachable.";
      result.classList.add('error');
      return;
    }
    result.textContent = 'Choose where to save the PDF…';
  });
});

// ---- features present ------------------------------------------------------------------

function switchOff(sectionIds, controlIds) {
  for (const id of controlIds) $(id).disabled = true;
  for (const id of sectionIds) $(id).classList.add('off');
}
if (!channel('tiles')) {
  switchOff(['offline', 'cache'], ['save-offline', 'levels', 'cache-refresh', 'cache-release', 'cache-clear']);
  $('cache-info').textContent = 'Not available.';
}
if (!channel('radio')) {
  switchOff(['radio'], ['radio-connect', 'radio-disconnect', 'send-source', 'send-dest', 'send-path',
    'send-text', 'send-button']);
}
if (!channel('files')) switchOff(['summary'], ['save-pdf']);
$('browser-note').hidden = Boolean(channel('tiles') && channel('radio') && channel('files'));

// The panel's lower edge is shaded while more of it lies below (see app.css).
{
  const panel = $('panel');
  const mark = () => document.body.classList.toggle('panel-more-below',
    panel.scrollTop + panel.clientHeight < panel.scrollHeight - 2);
  panel.addEventListener('scroll', mark, { passive: true });
  const resized = new ResizeObserver(mark);
  resized.observe(panel);
  for (const section of panel.children) resized.observe(section);
}

onViewChange();
requestCacheInfo();

// For tests and the curious: the page's state, read-only.
window.VYPage = Object.freeze({
  map,
  sources: SOURCES.map((s) => s.key),
  currentSource: () => currentKey,
  frames: () => frames.slice(),
});
