# Third-party files of the page: "<path below web/node_modules>|<path below dist/vendor>".
# Only these reach the bundle; the packages' other files stay out.
set(PELLITON_PAGE_VENDOR_FILES
  "leaflet/dist/leaflet.js|leaflet/leaflet.js"
  "leaflet/dist/leaflet.css|leaflet/leaflet.css"
  "leaflet/dist/images/layers.png|leaflet/images/layers.png"
  "leaflet/dist/images/layers-2x.png|leaflet/images/layers-2x.png"
  "leaflet/dist/images/marker-icon.png|leaflet/images/marker-icon.png"
  "leaflet/dist/images/marker-icon-2x.png|leaflet/images/marker-icon-2x.png"
  "leaflet/dist/images/marker-shadow.png|leaflet/images/marker-shadow.png"
  "leaflet/LICENSE|leaflet/LICENSE"
  "jspdf/dist/jspdf.umd.min.js|jspdf/jspdf.umd.min.js"
  "jspdf/LICENSE|jspdf/LICENSE")
