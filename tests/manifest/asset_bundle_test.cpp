/*
 * Tests the embedded asset bundles by comparing each one with the folder it was built from. The
 * entry table must list every regular file in byte order, and each lookup must return that file's
 * exact bytes in a fresh buffer. The fixture and many-file bundles come from the two functions
 * declared here, and the folders come from the PELLITON_*_DIR macros. Further tests cover
 * exact-path lookup and script hashes checked against sed, openssl and base64 run through popen.
 * The rest cover concurrent lookups and rejecting streams that do not decode to their stated size.
 */
#include "manifest/asset_bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pelliton {
const AssetBundle& fixture_asset_bundle();
const AssetBundle& many_asset_bundle();

namespace {
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened fails the test and yields an
// empty vector.
std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `root`, as bundle paths, in byte order.
std::vector<std::string> paths_below(const fs::path& root) {
  // Each path gets a leading '/' and forward slashes, so it compares directly with entry paths.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back("/" + fs::relative(e.path(), root).generic_string());
  }
  // std::string comparison goes through char_traits<char>, which compares as unsigned char. The
  // result is byte order even for names outside ASCII.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs command through the shell and returns its standard output with trailing newlines removed. A
// failed popen or a non-zero exit fails the test, and a failed popen returns an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  EXPECT_EQ(pclose(p), 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void expect_bundle_matches_folder(const AssetBundle& bundle, const fs::path& root) {
  std::vector<std::string> table;
  for (const AssetEntry& e : bundle.entries) table.emplace_back(e.path);
  EXPECT_EQ(table, paths_below(root)) << "every file, in byte order of the paths";
  // Each entry is looked up twice. Both results must equal the file on disk and each other.
  for (const AssetEntry& e : bundle.entries) {
    const auto first = bundle.lookup(e.path);
    const auto second = bundle.lookup(e.path);
    ASSERT_TRUE(first) << e.path;
    ASSERT_TRUE(second) << e.path;
    // substr(1) drops the leading '/'. Without it, root / path would discard root, because the
    // right side would be absolute.
    EXPECT_EQ(*first, file_bytes(root / std::string(e.path.substr(1)))) << e.path;
    EXPECT_EQ(*first, *second) << e.path;
    // An empty vector may have no storage at all, so the pointer comparison is made only for
    // non-empty files.
    if (!first->empty()) {
      EXPECT_NE(first->data(), second->data()) << "each lookup gets a buffer of its own";
    }
  }
}

TEST(AssetBundle, HoldsEveryFileBelowItsRootByteForByte) {
  expect_bundle_matches_folder(fixture_asset_bundle(), PELLITON_FIXTURE_BUNDLE_DIR);
}

TEST(AssetBundle, AFolderOfFiveThousandFilesWithOddNamesIsTableAndCodeAlike) {
  const AssetBundle& bundle = many_asset_bundle();
  ASSERT_EQ(bundle.entries.size(), 5000u);
  expect_bundle_matches_folder(bundle, PELLITON_MANY_FILES_DIR);
  // Names that, written raw into the generated code, would have ended its comment.
  for (const char* odd : {"/odd/two\nlines.txt", "/odd/ends in a backslash\\", "/odd/cr\rlf.txt",
                          "/odd/inject\n#error the generated code took a name as code\n.txt"}) {
    const AssetEntry* e = bundle.find(odd);
    ASSERT_NE(e, nullptr) << odd;
    EXPECT_EQ(e->path, odd);
  }
  // The text before an odd name's line break is not an entry of its own. A path shaped like the
  // others but absent is not one either.
  EXPECT_EQ(bundle.find("/odd/two"), nullptr);
  EXPECT_EQ(bundle.find("/d00/f9999.txt"), nullptr);
}

TEST(AssetBundle, EmbeddedBundleHoldsDistAndTheApplicationPage) {
  const AssetBundle& bundle = embedded_asset_bundle();
  expect_bundle_matches_folder(bundle, PELLITON_DIST_DIR);
  const auto page = bundle.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, file_bytes(fs::path(PELLITON_DIST_DIR) / "index.html"));
}

TEST(AssetBundle, FindsOnlyExactPaths) {
  for (const AssetBundle* bundle : {&fixture_asset_bundle(), &embedded_asset_bundle()}) {
    // Each near miss must fail in both find and lookup: a missing or doubled slash, another case,
    // a dot segment, a trailing space, the bare root or the empty string.
    for (const char* path : {"index.html", "/INDEX.HTML", "/Index.html", "//index.html", "/index.html ",
                             "/index.htm", "/./index.html", "", "/", "/nothing-here.js"}) {
      EXPECT_EQ(bundle->find(path), nullptr) << '"' << path << '"';
      EXPECT_FALSE(bundle->lookup(path)) << '"' << path << '"';
    }
  }
  const AssetBundle& fixture = fixture_asset_bundle();
  EXPECT_TRUE(fixture.lookup("/docs/read me.txt"));
  EXPECT_TRUE(fixture.lookup("/docs/Random.bin"));
  EXPECT_FALSE(fixture.lookup("/docs/random.bin"));
  // docs is a folder, so it has no entry.
  EXPECT_FALSE(fixture.lookup("/docs"));
  // An empty file is found and gives zero bytes, unlike a missing path, which gives nothing.
  const auto empty = fixture.lookup("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AssetBundle, ScriptHashesAreComputedOverTextWithLineFeedEnds) {
  const AssetBundle& bundle = fixture_asset_bundle();
  const std::string dir = PELLITON_FIXTURE_BUNDLE_DIR;
  // Independent of the generator: sed drops the CR of each CR LF (the lone CR inside the
  // line stays), openssl digests, base64 encodes.
  const std::string crlf = dir + "/scripts/crlf.js";
  const std::string lf_hash =
      "'sha256-" + shell_output("sed 's/\\r$//' '" + crlf + "' | openssl dgst -sha256 -binary | base64") + "'";
  const std::string raw_hash =
      "'sha256-" + shell_output("openssl dgst -sha256 -binary '" + crlf + "' | base64") + "'";
  const std::string plain = "'sha256-" +
                            shell_output("openssl dgst -sha256 -binary '" + dir + "/scripts/lf.js' | base64") + "'";
  // If the fixture had no CR LF ends, both hashes would agree, and the comparison below would say
  // nothing about the conversion.
  ASSERT_NE(lf_hash, raw_hash) << "the fixture has CR LF ends";

  // One hash per ".js" file, in table order, the same for every path.
  const std::vector<std::string_view> want{lf_hash, plain};
  const auto got = bundle.script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want);
  // The same data pointer for another path shows that every path gets the one stored list, not a
  // copy of its own.
  EXPECT_EQ(bundle.script_hashes("/anything").data(), got.data());
  // 53 characters: the 7 of 'sha256-', the 44 base64 characters of a 32-byte digest and the 2
  // quotes.
  for (std::string_view h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetBundle, ConcurrentLookupsGetIdenticalBytes) {
  const AssetBundle& bundle = fixture_asset_bundle();
  const auto want = bundle.lookup("/docs/Random.bin");
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  std::array<bool, 4> same{};
  for (size_t t = 0; t < same.size(); ++t) {
    // Each thread writes only its own slot of same, and join comes before the slots are read, so
    // no lock is needed. After the first mismatch, && skips any further lookup.
    threads.emplace_back([&bundle, &want, &same, t] {
      bool ok = true;
      for (int i = 0; i < 200; ++i) ok = ok && bundle.lookup("/docs/Random.bin") == want;
      same[t] = ok;
    });
  }
  for (auto& t : threads) t.join();
  for (bool ok : same) EXPECT_TRUE(ok);
}

TEST(AssetBundle, StreamThatDoesNotDecodeToItsSizeGivesNothing) {
  const AssetEntry& good = *fixture_asset_bundle().find("/index.html");
  ASSERT_TRUE(decompress_asset(good));
  // Half the compressed stream and the good stream with a size one off either way must all fail:
  // the decoded length has to equal size exactly.
  const std::string truncated(good.stored.substr(0, good.stored.size() / 2));
  EXPECT_FALSE(decompress_asset(AssetEntry{good.path, truncated, good.size}));
  EXPECT_FALSE(decompress_asset(AssetEntry{good.path, good.stored, good.size - 1}));
  EXPECT_FALSE(decompress_asset(AssetEntry{good.path, good.stored, good.size + 1}));
  // Bytes that are not a valid compressed stream give nothing rather than partial output.
  EXPECT_FALSE(decompress_asset(AssetEntry{good.path, "not brotli at all", 10}));
}

}  // namespace
}  // namespace pelliton
