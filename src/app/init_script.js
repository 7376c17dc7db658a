// Initialisation script of window `main`, run at the start of every document of its main
// frame. The native side fills the three placeholders with JSON string literals.
(function () {
  if (window.__vyDesktopReady) return;
  window.__vyDesktopReady = true;
  var platform = __VY_PLATFORM__;
  window.__vyDesktop = { platform: platform };
  window.__vySecret = __VY_SECRET__;
  var tileBase = __VY_TILE_BASE__;
  // Captured now: the shell's own script defines it before this one runs.
  var invoke = window.__pellitonInvoke;

  // Fire and forget: the answer is always null, a rejection is of no use to the page.
  function channel(name) {
    return {
      postMessage: function (o) {
        try {
          (invoke || window.__pellitonInvoke)('bridge', { channel: name, msg: o || {} });
        } catch (e) {}
      }
    };
  }
  var tiles = channel('tiles');
  var vyNotify = channel('vyNotify');
  var radio = channel('radio');
  var files = channel('files');

  var handlers = Object.create(null);
  try {
    var earlier = window.webkit && window.webkit.messageHandlers;
    if (earlier && earlier.ipc) handlers.ipc = earlier.ipc;
  } catch (e) {}
  handlers.tiles = tiles;
  handlers.vyNotify = vyNotify;
  handlers.radio = radio;
  handlers.files = files;
  var webkit = { messageHandlers: handlers };
  try {
    Object.defineProperty(window, 'webkit', { value: webkit, configurable: true, writable: true });
  } catch (e) {
    try {
      window.webkit = webkit;
    } catch (e2) {}
  }

  function patchTiles() {
    if (!window.VYNativeTiles) return false;
    var scheme = function (key) {
      return tileBase + key + '/{z}/{x}/{y}';
    };
    window.VYNativeTiles.scheme = scheme;
    if (window.VY && window.VY.setTileScheme) window.VY.setTileScheme(scheme);
    return true;
  }
  // The page may define its tile hook a little later: retry every 100 ms, 42 tries in all.
  if (!patchTiles()) {
    var ticks = 0;
    var timer = setInterval(function () {
      var done = false;
      try {
        done = patchTiles();
      } finally {
        if (done || ++ticks >= 41) clearInterval(timer);
      }
    }, 100);
  }
})();
