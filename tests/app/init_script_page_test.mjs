// The filled initialisation script, run in a bare script context standing in for a page:
// globals, the message-handler object, the bridge invocations and the tile hook retries.
// PRINT_INIT_SCRIPT names the program that prints the filled script for a given secret.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const printer = process.env.PRINT_INIT_SCRIPT;
const HEX = '0123456789abcdef'.repeat(4);

function filled(secret = HEX) {
  return execFileSync(printer, [secret], { encoding: 'utf8' });
}

// A page: its window is the context's global object, with an invoke function that records
// the calls, and timers driven by hand.
function page(setup = () => {}) {
  const calls = [];
  const timers = new Map();
  let nextTimer = 1;
  const sandbox = {
    calls,
    timers,
    setInterval: (fn, ms) => {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearInterval: (id) => timers.delete(id),
  };
  const ctx = vm.createContext(sandbox);
  vm.runInContext('var window = globalThis;', ctx);
  vm.runInContext(
    'window.__pellitonInvoke = function (cmd, args) { calls.push([cmd, JSON.stringify(args)]); return Promise.resolve(null); };',
    ctx,
  );
  setup(ctx);
  const tick = () => {
    for (const t of [...timers.values()]) t.fn();
  };
  return { ctx, calls, timers, tick, run: (script) => vm.runInContext(script, ctx) };
}

test('sets the desktop globals and hands over the secret as stored', () => {
  for (const secret of [HEX, 'a'.repeat(30) + ' "\\\'\n' + 'b'.repeat(29), '__VY_TILE_BASE__' + 'c'.repeat(48)]) {
    const p = page();
    p.run(filled(secret));
    assert.equal(p.run('window.__vyDesktopReady'), true);
    assert.equal(p.run('JSON.stringify(window.__vyDesktop)'), '{"platform":"linux"}');
    assert.equal(p.run('window.__vySecret'), secret);
  }
});

test('the channels post through the bridge command; a falsy message is sent as {}', () => {
  const p = page();
  p.run(filled());
  assert.equal(p.run('Object.keys(window.webkit.messageHandlers).join()'), 'tiles,vyNotify,radio,files');
  assert.equal(p.run('Object.getPrototypeOf(window.webkit.messageHandlers)'), null);
  p.run(`const h = window.webkit.messageHandlers;
         h.tiles.postMessage({ op: 'info', reqId: 3 });
         h.radio.postMessage();
         h.files.postMessage(null);
         h.vyNotify.postMessage(false);
         h.radio.postMessage(0);
         h.radio.postMessage('');
         h.radio.postMessage([1]);`);
  // The calls come from the page's realm: compare them as text.
  assert.deepEqual(JSON.parse(JSON.stringify(p.calls)), [
    ['bridge', '{"channel":"tiles","msg":{"op":"info","reqId":3}}'],
    ['bridge', '{"channel":"radio","msg":{}}'],
    ['bridge', '{"channel":"files","msg":{}}'],
    ['bridge', '{"channel":"vyNotify","msg":{}}'],
    ['bridge', '{"channel":"radio","msg":{}}'],
    ['bridge', '{"channel":"radio","msg":{}}'],
    ['bridge', '{"channel":"radio","msg":[1]}'],
  ]);
});

test('a failing invoke is swallowed and postMessage returns nothing', () => {
  const p = page((ctx) => vm.runInContext('window.__pellitonInvoke = function () { throw new Error("gone"); };', ctx));
  p.run(filled());
  assert.equal(p.run('window.webkit.messageHandlers.radio.postMessage({ op: "connect" })'), undefined);
});

test('running the script again in the same document changes nothing', () => {
  const p = page();
  const script = filled();
  p.run(script);
  p.run('window.__first = window.webkit; window.__vySecret = "changed";');
  p.run(script);
  assert.equal(p.run('window.webkit === window.__first'), true);
  assert.equal(p.run('window.__vySecret'), 'changed');
});

test('an earlier ipc handler stays reachable; every other earlier handler is gone', () => {
  const p = page((ctx) =>
    vm.runInContext('window.webkit = { messageHandlers: { ipc: { tag: "native" }, other: {} } };', ctx),
  );
  p.run(filled());
  assert.equal(p.run('window.webkit.messageHandlers.ipc.tag'), 'native');
  assert.equal(p.run('"other" in window.webkit.messageHandlers'), false);
});

test('a webkit property that cannot be redefined is assigned plainly', () => {
  const p = page((ctx) =>
    vm.runInContext(
      'Object.defineProperty(window, "webkit", { value: {}, writable: true, configurable: false });',
      ctx,
    ),
  );
  p.run(filled());
  assert.equal(p.run('typeof window.webkit.messageHandlers.tiles.postMessage'), 'function');
});

test('a tile hook already there is patched at once, with no timer', () => {
  const p = page((ctx) =>
    vm.runInContext(
      'window.VYNativeTiles = {}; window.VY = { setTileScheme(fn) { window.__given = fn; } };',
      ctx,
    ),
  );
  p.run(filled());
  assert.equal(p.timers.size, 0);
  assert.equal(p.run('window.VYNativeTiles.scheme("usat")'), 'vytile://t/usat/{z}/{x}/{y}');
  assert.equal(p.run('window.__given === window.VYNativeTiles.scheme'), true);
});

test('without setTileScheme the hook is still patched and nothing retries', () => {
  const p = page((ctx) => vm.runInContext('window.VYNativeTiles = {};', ctx));
  p.run(filled());
  assert.equal(p.timers.size, 0);
  assert.equal(p.run('window.VYNativeTiles.scheme("esat")'), 'vytile://t/esat/{z}/{x}/{y}');
});

test('a hook defined later is patched on the next 100 ms tick', () => {
  const p = page();
  p.run(filled());
  assert.equal(p.timers.size, 1);
  assert.equal([...p.timers.values()][0].ms, 100);
  p.tick();
  p.tick();
  p.run('window.VYNativeTiles = {};');
  p.tick();
  assert.equal(p.timers.size, 0);
  assert.equal(p.run('window.VYNativeTiles.scheme("k")'), 'vytile://t/k/{z}/{x}/{y}');
});

test('after 42 failed attempts the hook is never patched', () => {
  const p = page();
  p.run(filled());
  for (let i = 0; i < 40; i++) p.tick();
  assert.equal(p.timers.size, 1);
  p.tick(); // the 41st tick, the 42nd attempt
  assert.equal(p.timers.size, 0);
  p.run('window.VYNativeTiles = {};');
  p.tick();
  assert.equal(p.run('window.VYNativeTiles.scheme'), undefined);
});

test('a hook that throws while patched does not leave the timer running', () => {
  const p = page();
  p.run(filled());
  p.run('window.VYNativeTiles = {}; window.VY = { setTileScheme() { throw new Error("page bug"); } };');
  assert.throws(() => p.tick());
  p.run('window.VY = undefined;');
  for (let i = 0; i < 41; i++) p.tick();
  assert.equal(p.timers.size, 0);
});
