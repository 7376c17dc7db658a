/*
 * Holds a compiled-in table of twelve named tile sources in three families, and turns a name into
 * a URL template: the family's build-time origin plus the stored path, or for the mosaic family a
 * mosaic tile path whose url parameter points at the region's file. find_source is a linear
 * byte-for-byte scan that both source_url_template and is_known_source go through. tile_url then
 * fills a template's placeholders with replace_all, while tile_key and is_coordinate_text give the
 * cache key and the digit rule for coordinate texts.
 */
#include "tiles/sources.hpp"

#include "build_config.hpp"

#include <array>

namespace pelliton {

namespace {

enum class Family { national_map, world, mosaic };

struct Source {
  std::string_view name;
  Family family;
  // The path and query after the host; for the mosaic family the region's file name.
  std::string_view rest;
};

constexpr std::array<Source, 12> sources{{
    {"usat", Family::national_map, "/arcgis/rest/services/USGSImageryOnly/MapServer/tile/{z}/{y}/{x}"},
    {"esat", Family::world, "/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}"},
    {"utopo", Family::national_map, "/arcgis/rest/services/USGSTopo/MapServer/tile/{z}/{y}/{x}"},
    {"etopo", Family::world, "/ArcGIS/rest/services/World_Topo_Map/MapServer/tile/{z}/{y}/{x}"},
    {"ehill", Family::world, "/ArcGIS/rest/services/Elevation/World_Hillshade/MapServer/tile/{z}/{y}/{x}"},
    {"uimtopo", Family::national_map, "/arcgis/rest/services/USGSImageryTopo/MapServer/tile/{z}/{y}/{x}"},
    // naiptest is the earlier name of the northeast mosaic.
    {"naiptest", Family::mosaic, "northeast_mosaic.json"},
    {"naiptestnortheast", Family::mosaic, "northeast_mosaic.json"},
    {"naiptestsoutheast", Family::mosaic, "southeast_mosaic.json"},
    {"naiptestsouthwest", Family::mosaic, "southwest_mosaic.json"},
    {"naiptestmidwest", Family::mosaic, "midwest_mosaic.json"},
    {"naiptestwest", Family::mosaic, "west_mosaic.json"},
}};

const Source* find_source(std::string_view name) {
  for (const auto& s : sources)
    if (s.name == name) return &s;
  return nullptr;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes just past the inserted text, so text that the replacement itself brings in
  // is never searched again. For example, "a{z}b{z}" with "12" becomes "a12b{z}", the next search
  // starts at index 3, and it finds the second "{z}" at 4.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::optional<std::string> source_url_template(std::string_view name) {
  const Source* s = find_source(name);
  if (!s) return std::nullopt;
  switch (s->family) {
    case Family::national_map:
      return std::string(build::national_map_origin) + std::string(s->rest);
    case Family::world:
      return std::string(build::world_origin) + std::string(s->rest);
    case Family::mosaic: {
      // The url parameter goes in as written, without percent-encoding.
      std::string url(build::mosaic_origin);
      // Mosaic templates put {x} before {y}, while the national_map and world paths order them
      // {y}/{x}.
      url.append("/mosaicjson/tiles/WebMercatorQuad/{z}/{x}/{y}.png?url=s3://")
          .append(build::mosaic_bucket)
          .append("/regions/")
          .append(s->rest);
      return url;
    }
  }
  // Reached only for a family value outside the three cases the switch returns from.
  return std::nullopt;
}

bool is_known_source(std::string_view name) { return find_source(name) != nullptr; }

bool is_coordinate_text(std::string_view text) {
  // Leading zeros pass, so "007" and "7" both qualify and make different keys.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string tile_key(std::string_view source, std::string_view z, std::string_view x, std::string_view y) {
  std::string key;
  // Three '/' separators, so the reserve matches the final length exactly.
  key.reserve(source.size() + z.size() + x.size() + y.size() + 3);
  key.append(source).append("/").append(z).append("/").append(x).append("/").append(y);
  return key;
}

std::string tile_url(std::string_view tmpl, std::string_view z, std::string_view x, std::string_view y) {
  std::string url(tmpl);
  replace_all(url, "{z}", z);
  replace_all(url, "{x}", x);
  replace_all(url, "{y}", y);
  return url;
}

}  // namespace pelliton
