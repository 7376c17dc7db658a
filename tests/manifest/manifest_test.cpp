/*
 * Checks the version parser against accepted and refused texts, the manifest built from the
 * compiled-in inputs and asset bundle, and the default window icon taken from an icon resource. A
 * bad input makes build_application_manifest throw std::invalid_argument, and makes
 * build_manifest_on_thread end the process with status 101 and a message naming the bad text. Icon
 * tests compare pixels with the RGBA output of an outside decoder. They also build single-entry
 * bundles with brotli-compressed content, so the loader reads them the same way it reads the
 * embedded bundle.
 */
#include "manifest/application_manifest.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <string>

#include "app/startup.hpp"
#include "tiles/image_codec.hpp"

namespace pelliton {
namespace {

TEST(SemanticVersion, ParsesWhatSemverAllows) {
  struct Case {
    const char* text;
    SemanticVersion want;
  } cases[] = {
      {"1.1.0", {1, 1, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0-0a", {1, 0, 0, "0a", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  // Every accepted case must also come back from to_string byte for byte, so prerelease and build
  // texts are kept as written, including the leading zeros in "001".
  for (const auto& c : cases) {
    const auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// The refused texts cover a missing or extra part, a leading zero in a numeric part or numeric
// prerelease identifier, empty identifiers, surrounding whitespace, a non-ASCII or underscore
// character, a second '+', and one more than the largest 64-bit value.
TEST(SemanticVersion, RefusesWhatSemverRefuses) {
  for (const char* text : {"", "1", "1.1", "1.1.0.0", "01.1.0", "1.01.0", "1.1.00", "v1.1.0", " 1.1.0", "1.1.0 ",
                           "1.1.0-", "1.1.0+", "1.1.0-01", "1.1.0-a..b", "1.1.0-a.", "1.1.0+a..b", "1.1.0-é",
                           "1.1.0+a_b", "1.1.-1", "-1.1.0", "1..0", "1.1.0-+b", "a.b.c", "1.1.0\n",
                           "18446744073709551616.0.0", "1.1.0+b+c"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
  // The view is six bytes long, with a NUL after "1.1.0". A parser that stopped at the first NUL
  // would accept it.
  EXPECT_FALSE(parse_semantic_version(std::string_view("1.1.0\0", 6)));
}

// The manifest's fields must match the compiled-in configuration. The command count pins the size
// of the access list, so adding or removing a command means changing 92 here.
TEST(ApplicationManifest, CarriesTheCompiledInConfiguration) {
  const AssetBundle& bundle = embedded_asset_bundle();
  const ApplicationManifest m = build_application_manifest(bundle);
  EXPECT_EQ(m.config.product_name, "Pelliton");
  EXPECT_EQ(m.config.version, "1.1.0");
  EXPECT_EQ(m.config.identifier, "com.orvanel.pelliton.desktop");
  EXPECT_FALSE(m.config.content_security_policy);
  EXPECT_FALSE(m.config.freeze_prototype);
  EXPECT_EQ(m.package.name, "Pelliton");
  EXPECT_EQ(m.package.version, (SemanticVersion{1, 1, 0, "", ""}));
  EXPECT_EQ(m.package.version.to_string(), "1.1.0");
  EXPECT_EQ(m.package.authors, std::vector<std::string>{"Orvanel"});
  EXPECT_EQ(m.package.description, "Pelliton for macOS and Windows");
  EXPECT_EQ(m.package.package_name, "pelliton-desktop");
  // The manifest points at the very bundle it was built from, so that bundle must outlive the
  // manifest.
  EXPECT_EQ(m.assets, &bundle);
  ASSERT_TRUE(m.default_window_icon);
  EXPECT_EQ(m.default_window_icon->width, 32u);
  EXPECT_EQ(m.default_window_icon->height, 32u);
  EXPECT_EQ(m.access.commands.size(), 92u);
}

// The thread body hands back its manifest through the reference it is given, not as a return
// value.
TEST(ApplicationManifest, BuilderThreadBodyStoresTheManifest) {
  std::shared_ptr<const ApplicationManifest> result;
  manifest_builder_thread_main(result, embedded_asset_bundle());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->assets, &embedded_asset_bundle());
}

// Each input is broken on its own: a version with only two parts, and a window pattern with an
// unclosed bracket. Either one throws instead of giving a partial manifest.
TEST(ApplicationManifest, MalformedVersionOrWindowPatternStopsTheBuild) {
  ManifestInputs bad_version = compiled_in_manifest_inputs(&embedded_icon_resource());
  bad_version.version_text = "1.1";
  EXPECT_THROW(build_application_manifest(embedded_asset_bundle(), bad_version), std::invalid_argument);

  ManifestInputs bad_pattern = compiled_in_manifest_inputs(&embedded_icon_resource());
  bad_pattern.capability.windows = {"[main"};
  EXPECT_THROW(build_application_manifest(embedded_asset_bundle(), bad_pattern), std::invalid_argument);
}

TEST(ApplicationManifestDeathTest, MalformedVersionEndsStartUpWithStatus101) {
  // The threadsafe style runs the child as a fresh run of the test binary. This matters because
  // the build runs on a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test-only seam: the compiled-in inputs with a version text that is no semantic version.
  EXPECT_EXIT(build_manifest_on_thread([] {
                ManifestInputs inputs = compiled_in_manifest_inputs(&embedded_icon_resource());
                inputs.version_text = "1.1.0-";
                return std::make_shared<const ApplicationManifest>(
                    build_application_manifest(embedded_asset_bundle(), inputs));
              }),
              ::testing::ExitedWithCode(101), "building the application manifest failed.*1\\.1\\.0-");
  // The program's own values build on that thread.
  const auto m = build_manifest_on_thread([] {
    // When the build succeeds, build_manifest_on_thread returns the lambda's result, here the
    // normal thread body's manifest.
    std::shared_ptr<const ApplicationManifest> result;
    manifest_builder_thread_main(result, embedded_asset_bundle());
    return result;
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->package.version.to_string(), "1.1.0");
}

// --- the default window icon

// The PNG's pixels as RGBA, decoded by ImageMagick rather than by the program's own codec.
std::vector<uint8_t> imagemagick_rgba(const std::string& png_path) {
  // The shell command writes raw 8-bit RGBA to the pipe, and the output is read in 4096-byte
  // chunks until fread gives 0. An empty result, or a nonzero pclose status, marks the expected
  // pixels as unusable.
  std::vector<uint8_t> out;
  FILE* p = popen(("convert '" + png_path + "' -depth 8 rgba:-").c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  std::array<uint8_t, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(WindowIcon, IsTheResourceImageOfTheRequestedSizeAsRgba) {
  // Each requested square size must give that resource image unchanged. For 16 the expected buffer
  // is 16 × 16 × 4 = 1024 bytes.
  for (int size : {16, 32, 48, 256}) {
    const auto icon = load_default_window_icon(&embedded_icon_resource(), {size, size});
    ASSERT_TRUE(icon) << size;
    EXPECT_EQ(icon->width, static_cast<uint32_t>(size));
    EXPECT_EQ(icon->height, static_cast<uint32_t>(size));
    const auto want = imagemagick_rgba(std::string(PELLITON_ICON_RESOURCE_DIR) + "/" + std::to_string(size) + ".png");
    ASSERT_EQ(want.size(), size_t(size) * size * 4);
    EXPECT_EQ(icon->pixels, want) << size;
  }
}

// Each axis below 1 becomes 32 on its own, so {0, 48} gives 32 × 48. Any other size is honoured
// even when it is not square, as with {40, 20} giving 40 × 20.
TEST(WindowIcon, MetricsBelowOneCountAs32AndOtherSizesAreScaled) {
  struct Case {
    IconMetrics metrics;
    uint32_t width, height;
  } cases[] = {{{0, 0}, 32, 32}, {{-5, 0}, 32, 32}, {{0, 48}, 32, 48}, {{40, 20}, 40, 20}, {{300, 300}, 300, 300}};
  for (const auto& c : cases) {
    const auto icon = load_default_window_icon(&embedded_icon_resource(), c.metrics);
    ASSERT_TRUE(icon) << c.metrics.width << "x" << c.metrics.height;
    EXPECT_EQ(icon->width, c.width);
    EXPECT_EQ(icon->height, c.height);
    EXPECT_EQ(icon->pixels.size(), size_t(c.width) * c.height * 4);
  }
  // Scaled from the 48-pixel image: the corner is outside the rounded square, the middle
  // is opaque.
  const auto icon = load_default_window_icon(&embedded_icon_resource(), {40, 40});
  ASSERT_TRUE(icon);
  // Byte 3 is the alpha of the top-left pixel. (20 × 40 + 20) × 4 + 3 = 3283 is the alpha of the
  // pixel at row 20, column 20.
  EXPECT_EQ(icon->pixels[3], 0);
  EXPECT_EQ(icon->pixels[(20 * 40 + 20) * 4 + 3], 255);
}

std::string brotli(const std::string& data) {
  // The output buffer is the encoder's worst-case bound plus slack. size goes in as the buffer
  // length and comes back as the compressed length, which the resize then keeps. The compressor
  // runs at quality 5 with a 22-bit window.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A one-image icon resource, as the generator would lay it out.
struct OneImageResource {
  // Member order matters: stored must exist before entry refers to it, and entry before bundle
  // spans it. An object moved or copied would leave its bundle pointing at the old entry.
  std::string stored;
  AssetEntry entry;
  int32_t slots[1] = {0};
  uint32_t displacements[1] = {0};
  AssetBundle bundle;
  OneImageResource(std::string path, const std::string& content)
      : stored(brotli(content)),
        entry{"", stored, content.size()},
        bundle{std::span<const AssetEntry>(&entry, 1), slots, displacements, 0, {}} {
    // A deque keeps its existing elements in place when it grows, so each earlier entry's path
    // stays valid.
    static std::deque<std::string> paths;  // stay put and outlive every bundle of the test run
    paths.push_back(std::move(path));
    entry.path = paths.back();
  }
};

// The loader gives no icon for a null resource, an empty bundle, a PNG signature followed by junk,
// or an image whose path is not a size name.
TEST(WindowIcon, MissingOrUnreadableResourceGivesNoIcon) {
  EXPECT_FALSE(load_default_window_icon(nullptr, {32, 32}));
  const AssetBundle empty{};
  EXPECT_FALSE(load_default_window_icon(&empty, {32, 32}));
  OneImageResource garbage("/32.png", "\x89PNG\r\n\x1a\n not really");
  EXPECT_FALSE(load_default_window_icon(&garbage.bundle, {32, 32}));
  OneImageResource unnamed("/icon.png", "whatever");
  EXPECT_FALSE(load_default_window_icon(&unnamed.bundle, {32, 32}));

  // A bad or missing icon resource still leaves a complete manifest; only the icon is empty.
  ManifestInputs inputs = compiled_in_manifest_inputs(&garbage.bundle);
  const ApplicationManifest m = build_application_manifest(embedded_asset_bundle(), inputs);
  EXPECT_FALSE(m.default_window_icon) << "start-up goes on without an icon";
  inputs.icon_resource = nullptr;
  EXPECT_FALSE(build_application_manifest(embedded_asset_bundle(), inputs).default_window_icon);
}

TEST(WindowIcon, ImageWithoutAlphaIsOpaque) {
  // 2x1 RGB: red, blue.
  static const uint8_t row[] = {255, 0, 0, 0, 0, 255};
  // The lambda captures nothing, which is why row is static. It returns the same single row each
  // time it is called.
  const auto png = encode_png(2, 1, PixelLayout{3, 1},
                              RowSource{[](void*) noexcept -> const uint8_t* { return row; }, nullptr});
  ASSERT_TRUE(png);
  OneImageResource resource("/2.png", *png);
  const auto icon = load_default_window_icon(&resource.bundle, {2, 1});
  ASSERT_TRUE(icon);
  // Each RGB pixel gains an alpha of 255, so red becomes 255, 0, 0, 255.
  EXPECT_EQ(icon->pixels, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
}

TEST(WindowIcon, AlphaFromTheMaskOnlyWhenTheColourHasNone) {
  // Two pixels in blue, green, red, alpha order.
  IconBitmaps no_alpha{2, 1, {1, 2, 3, 0, 4, 5, 6, 0}, {0, 9, 9, 9, 7, 0, 0, 0}};
  // The colour channels come out reversed, so 1, 2, 3 becomes 3, 2, 1. Every colour alpha is 0, so
  // the mask decides the alpha: a mask pixel starting with 0 gives 255, and one starting with 7
  // gives 0.
  EXPECT_EQ(icon_from_bitmaps(no_alpha)->pixels, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  IconBitmaps own_alpha{2, 1, {1, 2, 3, 0, 4, 5, 6, 1}, {0, 0, 0, 0, 0, 0, 0, 0}};
  // The second pixel has a nonzero colour alpha, so every colour alpha is kept and the all-zero
  // mask is not used.
  EXPECT_EQ(icon_from_bitmaps(own_alpha)->pixels, (std::vector<uint8_t>{3, 2, 1, 0, 6, 5, 4, 1}));

  // A mask shorter than the colour image sets only the pixels it has.
  IconBitmaps short_mask{2, 1, {1, 2, 3, 0, 4, 5, 6, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(icon_from_bitmaps(short_mask)->pixels, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  IconBitmaps short_colour{2, 1, {1, 2, 3, 0}, {}};
  // Four colour bytes cannot hold two pixels, so no icon is made.
  EXPECT_FALSE(icon_from_bitmaps(short_colour));
}

}  // namespace
}  // namespace pelliton
