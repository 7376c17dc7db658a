/*
 * Checks the tile source table. Each known name maps to one URL template, and lookups match the
 * exact bytes of the name. tile_url fills the template's placeholders, tile_key joins the parts
 * unchanged, and is_coordinate_text accepts only short ASCII digit strings. Expected URLs are
 * built from the origins and bucket in build_config.
 */
#include "tiles/sources.hpp"

#include "build_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelliton {
namespace {

// nm, world and mosaic rebuild each expected template from the build's origins. Mosaic templates
// put {x} before {y} and end in a query that names a regional file.
std::string nm(const char* rest) { return std::string(build::national_map_origin) + rest; }
std::string world(const char* rest) { return std::string(build::world_origin) + rest; }
std::string mosaic(const char* file) {
  return std::string(build::mosaic_origin) + "/mosaicjson/tiles/WebMercatorQuad/{z}/{x}/{y}.png?url=s3://" +
         build::mosaic_bucket + "/regions/" + file;
}

struct TemplateCase {
  const char* name;
  std::string expected;
};

// Every row must match both its template and is_known_source; naiptest shares the northeast mosaic
// file with naiptestnortheast.
TEST(TileSources, EveryNameHasItsExactTemplate) {
  const TemplateCase cases[] = {
      {"usat", nm("/arcgis/rest/services/USGSImageryOnly/MapServer/tile/{z}/{y}/{x}")},
      {"esat", world("/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}")},
      {"utopo", nm("/arcgis/rest/services/USGSTopo/MapServer/tile/{z}/{y}/{x}")},
      {"etopo", world("/ArcGIS/rest/services/World_Topo_Map/MapServer/tile/{z}/{y}/{x}")},
      {"ehill", world("/ArcGIS/rest/services/Elevation/World_Hillshade/MapServer/tile/{z}/{y}/{x}")},
      {"uimtopo", nm("/arcgis/rest/services/USGSImageryTopo/MapServer/tile/{z}/{y}/{x}")},
      {"naiptest", mosaic("northeast_mosaic.json")},
      {"naiptestnortheast", mosaic("northeast_mosaic.json")},
      {"naiptestsoutheast", mosaic("southeast_mosaic.json")},
      {"naiptestsouthwest", mosaic("southwest_mosaic.json")},
      {"naiptestmidwest", mosaic("midwest_mosaic.json")},
      {"naiptestwest", mosaic("west_mosaic.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_url_template(c.name), c.expected);
    EXPECT_TRUE(is_known_source(c.name));
  }
}

// Matching is exact: changed case, surrounding spaces, a newline, a trailing slash, prefixes and
// near names all miss.
TEST(TileSources, NamesOutsideTheTableAreNotSources) {
  for (const char* name : {"", "USAT", "Usat", "usat ", " usat", "usat\n", "naiptesteast", "naip", "esat/",
                           "usa"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(source_url_template(name), std::nullopt);
    EXPECT_FALSE(is_known_source(name));
  }
  // A string_view with a NUL after the name still misses, so the comparison covers the full length
  // rather than stopping at the NUL.
  EXPECT_FALSE(is_known_source(std::string_view("usat\0", 5)));
}

// The national-map templates order {z}/{y}/{x}, so x 37 and y 49 appear as 7/49/37.
TEST(TileSources, UsatTileUrlPutsRowBeforeColumn) {
  auto url = tile_url(*source_url_template("usat"), "7", "37", "49");
  EXPECT_EQ(url, nm("/arcgis/rest/services/USGSImageryOnly/MapServer/tile/7/49/37"));
}

TEST(TileSources, MosaicTileUrlPutsColumnBeforeRowAndKeepsTheQueryAsWritten) {
  auto url = tile_url(*source_url_template("naiptestwest"), "12", "700", "1600");
  EXPECT_EQ(url, std::string(build::mosaic_origin) + "/mosaicjson/tiles/WebMercatorQuad/12/700/1600.png?url=s3://" +
                     build::mosaic_bucket + "/regions/west_mosaic.json");
  // The naiptest alias yields the same URL as naiptestnortheast.
  EXPECT_EQ(tile_url(*source_url_template("naiptest"), "12", "700", "1600"),
            tile_url(*source_url_template("naiptestnortheast"), "12", "700", "1600"));
}

// Every occurrence of each placeholder is replaced, the texts go in unchanged with their leading
// zeros, and a template without placeholders comes back as it is.
TEST(TileSources, TileUrlReplacesEveryOccurrenceInOrder) {
  EXPECT_EQ(tile_url("/{z}/{x}/{y}/{z}{y}{x}", "1", "2", "3"), "/1/2/3/132");
  EXPECT_EQ(tile_url("/a/{z}/{y}/{x}", "007", "0", "0012"), "/a/007/0012/0");
  EXPECT_EQ(tile_url("/none", "1", "2", "3"), "/none");
}

// Nothing is normalised: leading zeros survive into the key, so 07 and 7 give different keys.
TEST(TileSources, TileKeyJoinsTextsAsReceived) {
  EXPECT_EQ(tile_key("usat", "12", "1205", "1539"), "usat/12/1205/1539");
  EXPECT_EQ(tile_key("esat", "07", "0037", "049"), "esat/07/0037/049");
}

struct CoordCase {
  std::string text;
  bool accepted;
};

// Accepted texts are one to ten ASCII digits, leading zeros allowed, with no range check. Empty
// text, eleven digits, signs, decimals, spaces, letters, a hex prefix, non-ASCII digits, an
// embedded NUL and a slash are all rejected.
TEST(TileSources, CoordinateTexts) {
  const CoordCase cases[] = {
      {"0", true},
      {"7", true},
      {"12", true},
      {"00012", true},
      {"9999999999", true},
      {"0000000000", true},
      {"4294967296", true},  // no numeric range check
      {"", false},
      {"12345678901", false},
      {"-1", false},
      {"+1", false},
      {"1.5", false},
      {" 12", false},
      {"12 ", false},
      {"1a", false},
      {"0x1", false},
      {"\xd9\xa3", false},      // ARABIC-INDIC DIGIT THREE
      {"\xef\xbc\x91", false},  // FULLWIDTH DIGIT ONE
      {std::string("1\0", 2), false},
      {"1/2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_coordinate_text(c.text), c.accepted);
  }
}

}  // namespace
}  // namespace pelliton
