// The page's tile hooks, defined by a plain script at the top of the page, before the
// libraries and the page's module load: the desktop program's initialisation script looks
// for them only during the first seconds of a document, however long the rest takes.
//   window.VYNativeTiles.scheme(key): a source's tile URL template (the program replaces it);
//   window.VY.setTileScheme(fn): the map's layers take their URLs from fn from then on.
// app.js hands over the services' own templates and takes the scheme through __vyTiles.
(function () {
  'use strict';
  var templates = {};
  var scheme = null;
  var listener = null;
  window.VY = window.VY || {};
  window.VY.setTileScheme = function (fn) {
    scheme = fn;
    if (listener) listener(fn);
  };
  window.VYNativeTiles = {
    scheme: function (key) {
      return Object.prototype.hasOwnProperty.call(templates, key) ? templates[key] : '';
    },
  };
  Object.defineProperty(window, '__vyTiles', {
    value: Object.freeze({
      setTemplates: function (table) {
        templates = Object.assign({}, table);
      },
      // fn gets the scheme now if it came already, else when it comes.
      onScheme: function (fn) {
        listener = fn;
        if (scheme) fn(scheme);
      },
    }),
  });
})();
