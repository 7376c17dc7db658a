// What the Windows program file will carry: the resource file compiled by MinGW's windres
// from config/pelliton.rc.in, read back here by its documented layout.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelliton {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads little-endian through at(), so a read past the end throws std::out_of_range rather than
// reading outside the buffer. The bytes 0x34, 0x12 give 0x1234.
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t u32(const Bytes& b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// A resource id: a number (0xFFFF, id) or a UTF-16 name; names are kept as ASCII here.
struct Id {
  std::optional<uint16_t> number;
  std::string name;
};
// A 0xFFFF marker means a 16-bit number follows, four bytes in all. Anything else is a zero-ended
// UTF-16 name, and only the low byte of each unit is kept. The position ends up just past the id.
Id read_id(const Bytes& b, size_t& at) {
  Id id;
  if (u16(b, at) == 0xFFFF) {
    id.number = u16(b, at + 2);
    at += 4;
    return id;
  }
  for (; u16(b, at) != 0; at += 2) id.name += static_cast<char>(u16(b, at));
  at += 2;
  return id;
}

struct Resource {
  uint16_t type;
  uint16_t name;
  uint16_t language;
  Bytes data;
};

// A .res file: a row of headers, each followed by its data, both DWORD-aligned.
std::vector<Resource> read_res(const Bytes& b) {
  std::vector<Resource> out;
  size_t at = 0;
  // Each header starts with its data size and its header size. The data begins header_size bytes
  // after the header starts, whatever the ids took.
  while (at + 8 <= b.size()) {
    const uint32_t data_size = u32(b, at);
    const uint32_t header_size = u32(b, at + 4);
    size_t p = at + 8;
    const Id type = read_id(b, p);
    const Id name = read_id(b, p);
    p = align4(p);
    // After the aligned ids come a four-byte data version and two bytes of memory flags, so the
    // language word is at offset 6.
    const uint16_t language = u16(b, p + 6);
    const size_t data_at = at + header_size;
    // Type 0 entries and entries named by text are left out, so find can look up only numeric type
    // and name pairs.
    if (type.number && name.number && *type.number != 0) {
      out.push_back({*type.number, *name.number, language,
                     Bytes(b.begin() + static_cast<long>(data_at), b.begin() + static_cast<long>(data_at + data_size))});
    }
    at = align4(data_at + data_size);
  }
  return out;
}

// One node of a version-information tree: key, value, children.
struct VersionNode {
  std::string key;
  Bytes value;
  uint16_t type = 0;  // 1: text
  std::vector<VersionNode> children;
  const VersionNode* child(const std::string& k) const {
    for (const auto& c : children) {
      if (c.key == k) return &c;
    }
    return nullptr;
  }
  std::string text() const {
    std::string s;
    // Takes the low byte of each UTF-16 unit and stops at the first zero unit or at the end of the
    // value.
    for (size_t i = 0; i + 1 < value.size() && (value[i] | value[i + 1]); i += 2) s += static_cast<char>(value[i]);
    return s;
  }
};
VersionNode read_version_node(const Bytes& b, size_t at) {
  VersionNode n;
  // The node's total length, its value length and its type come first. They are followed by the
  // key, padding to 4 bytes, the value, and padding again.
  const size_t length = u16(b, at);
  const size_t value_length = u16(b, at + 2);
  n.type = u16(b, at + 4);
  size_t p = at + 6;
  for (; u16(b, p) != 0; p += 2) n.key += static_cast<char>(u16(b, p));
  p = align4(p + 2);
  const size_t value_bytes = n.type == 1 ? value_length * 2 : value_length;  // texts count WCHARs
  n.value.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + value_bytes));
  p = align4(p + value_bytes);
  while (p < at + length) {
    n.children.push_back(read_version_node(b, p));
    // Each child's own length word tells how far to step to the next sibling, which again starts
    // on a 4-byte boundary.
    p = align4(p + u16(b, p));
  }
  return n;
}

class WindowsResources : public ::testing::Test {
 protected:
  // A failed open stops the test here, so no case runs against an empty list.
  void SetUp() override {
    std::ifstream in(PELLITON_WINDOWS_RES, std::ios::binary);
    ASSERT_TRUE(in) << PELLITON_WINDOWS_RES;
    resources = read_res(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  const Resource* find(uint16_t type, uint16_t name) const {
    for (const auto& r : resources) {
      if (r.type == type && r.name == name) return &r;
    }
    return nullptr;
  }
  std::vector<Resource> resources;
};

constexpr uint16_t rt_icon = 3, rt_group_icon = 14, rt_version = 16, rt_manifest = 24;
constexpr uint16_t en_us = 1033;

TEST_F(WindowsResources, IconGroup32512HoldsSixPngImages) {
  // The group starts with a six-byte header: reserved, type (1 for an icon) and count.
  // Fourteen-byte entries follow, each holding a width byte, the bit count at +6, the byte count
  // at +8 and the image id at +12.
  const Resource* group = find(rt_group_icon, 32512);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->language, en_us);
  const Bytes& g = group->data;
  ASSERT_GE(g.size(), 6u);
  EXPECT_EQ(u16(g, 2), 1) << "an icon, not a cursor";
  ASSERT_EQ(u16(g, 4), 6);
  const unsigned want_sizes[] = {16, 24, 32, 48, 64, 256};
  for (size_t i = 0; i < 6; ++i) {
    const size_t e = 6 + i * 14;
    // A width byte of 0 stands for 256.
    const unsigned size = g.at(e) == 0 ? 256 : g.at(e);
    EXPECT_EQ(size, want_sizes[i]);
    EXPECT_EQ(u16(g, e + 6), 32) << "bits a pixel";
    const Resource* image = find(rt_icon, u16(g, e + 12));
    ASSERT_NE(image, nullptr);
    ASSERT_GE(image->data.size(), 24u);
    EXPECT_EQ(std::memcmp(image->data.data(), "\x89PNG\r\n\x1a\n", 8), 0) << "stored PNG-encoded";
    // Bytes 16 to 19 of a PNG hold its width, big-endian, and u32 reads them little-endian. For 48
    // this gives 0x30000000; for 256, which is 0x100, it gives 0x00010000.
    EXPECT_EQ(u32(image->data, 16), static_cast<uint32_t>(size << 24 | (size & 0xFF00) << 8));  // big-endian width
    // The byte count in the entry must equal the length of the image resource it names.
    EXPECT_EQ(u32(g, e + 8), image->data.size());
  }
}

TEST_F(WindowsResources, VersionInformationHasTheExactStrings) {
  const Resource* version = find(rt_version, 1);
  ASSERT_NE(version, nullptr);
  const VersionNode root = read_version_node(version->data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // The root value is the 52-byte fixed block. It has a signature at 0, file version words at 8
  // and 12, product version words at 16 and 20, the OS at 32 and the file type at 36.
  ASSERT_EQ(root.value.size(), 52u);
  EXPECT_EQ(u32(root.value, 0), 0xFEEF04BDu);
  // Version 1.1.0 packs major 1 into the high word and minor 1 into the low word, giving
  // 0x00010001. Patch and build share the next word as 0.
  EXPECT_EQ(u32(root.value, 8), 0x00010001u) << "file version 1.1";
  EXPECT_EQ(u32(root.value, 12), 0x00000000u) << "file version .0.0";
  EXPECT_EQ(u32(root.value, 16), 0x00010001u) << "product version 1.1";
  EXPECT_EQ(u32(root.value, 20), 0x00000000u);
  EXPECT_EQ(u32(root.value, 32), 0x00040004u) << "VOS_NT_WINDOWS32";
  EXPECT_EQ(u32(root.value, 36), 1u) << "VFT_APP";

  const VersionNode* strings = root.child("StringFileInfo");
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->children.size(), 1u);
  EXPECT_EQ(strings->children[0].key, "000004b0");
  std::map<std::string, std::string> got;
  // Gathering the strings into a map makes the comparison ignore their order, while still failing
  // on an extra or missing key.
  for (const auto& s : strings->children[0].children) got[s.key] = s.text();
  const std::map<std::string, std::string> want{{"CompanyName", "orvanel"},
                                                {"FileDescription", "Pelliton"},
                                                {"FileVersion", "1.1.0"},
                                                {"ProductName", "Pelliton"},
                                                {"ProductVersion", "1.1.0"}};
  EXPECT_EQ(got, want);

  const VersionNode* vars = root.child("VarFileInfo");
  ASSERT_NE(vars, nullptr);
  const VersionNode* translation = vars->child("Translation");
  ASSERT_NE(translation, nullptr);
  // Two little-endian words, language 0 and code page 0x04B0, that match the string table's key
  // "000004b0".
  EXPECT_EQ(translation->value, (Bytes{0x00, 0x00, 0xB0, 0x04}));
}

TEST_F(WindowsResources, SideBySideManifestAsksForCommonControls6) {
  const Resource* manifest = find(rt_manifest, 1);
  ASSERT_NE(manifest, nullptr);
  const std::string text(manifest->data.begin(), manifest->data.end());
  // Only substrings are checked, so attribute order and spacing in the manifest text do not
  // matter.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "type=\"win32\"",
                           "processorArchitecture=\"*\"", "language=\"*\"", "publicKeyToken=\"6595b64144ccf1df\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace pelliton
