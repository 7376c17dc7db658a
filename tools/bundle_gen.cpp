// Build-time generator of an asset bundle: takes every regular file below a root folder,
// stores it as one brotli stream (quality 11, 22-bit window), adds the script hash of every
// ".js" file, and writes the table as C++ with a fixed hash keyed by the exact path. It also
// has a second, cheap mode for the build to run every time: it writes a listing of the
// tree (every path with its size and modification time) to a stamp file, and touches that
// file only when the listing differs, so the table is made again exactly when a file
// changed, was added or was removed.
//
//   bundle_gen --root DIR --out FILE.cpp --function NAME
//   bundle_gen --root DIR --listing STAMP
//
// The table order is the byte order of the paths, so the output does not depend on the
// order in which the file system lists a folder.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manifest/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/a/b.js"
  fs::path source;
  std::string content;
  std::string stored;
  std::string script_hash;  // empty unless ".js"
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return std::move(s).str();
}

std::string compress(const std::string& content) {
  size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;  // beyond the encoder's bound estimate
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* data, size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return out;
}

// A content-security-policy source expression: the SHA-256 of the text with every CR LF
// pair made a single LF (a lone CR stays).
std::string script_hash(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(lf.data(), lf.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return "'sha256-" + base64(digest, len) + "'";
}

// A C++ string literal: printable ASCII as is, everything else as three-digit octal, so no
// escape can run into the character after it.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 120) {
      out << "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      static constexpr char digits[] = "01234567";
      out << '\\' << digits[c >> 6] << digits[(c >> 3) & 7] << digits[c & 7];
      column += 4;
    }
  }
  out << '"';
}

// Text of a path as it may stand in a comment of the generated code: printable ASCII as
// is, every other byte and the backslash (which before a line end would continue the
// comment) as \xNN, so that no name can end the comment and become code.
std::string comment_text(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string listing_of(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::ostringstream line;
    // Escaped like a comment, so that a name with a tab or a line end can't blur the lines.
    line << comment_text(fs::relative(it->path(), root).generic_string()) << '\t';
    if (it->is_regular_file()) {
      line << it->file_size() << '\t' << it->last_write_time().time_since_epoch().count();
    } else {
      line << (it->is_directory() ? "dir" : "other");
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

// The fixed table, by hash and displace: the paths fall into buckets of about three by a
// first hash; the buckets, largest first, each take the first displacement under which the
// slot hash gives all of their paths free slots of their own. With at least twice as many
// slots as paths, a bucket of k paths succeeds on a try with a chance of at least 2^-k, so
// the work grows linearly with the number of files (a table with no collision under one
// plain hash would need a number of tries that grows as e^(n^2/2m)).
struct Table {
  std::vector<int32_t> slots;
  std::vector<uint32_t> displacements;
  uint64_t seed = 0;
};

size_t power_of_two_at_least(size_t n) {
  size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

Table place(const std::vector<File>& files) {
  constexpr uint32_t max_tries = 1u << 20;  // per bucket; beyond it, start over with another seed
  const size_t n = files.size();
  Table t;
  const size_t slot_count = power_of_two_at_least(2 * n);
  const size_t bucket_count = power_of_two_at_least((n + 2) / 3);
  for (t.seed = 0;; ++t.seed) {
    std::vector<std::vector<uint32_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i)
      buckets[pelliton::asset_path_hash(files[i].path, t.seed) & (bucket_count - 1)].push_back(static_cast<uint32_t>(i));
    // Largest first (by counting, so the order costs linear time too).
    std::vector<std::vector<uint32_t>> by_size(n + 1);
    for (uint32_t b = 0; b < bucket_count; ++b) by_size[buckets[b].size()].push_back(b);

    t.slots.assign(slot_count, -1);
    t.displacements.assign(bucket_count, 0);
    std::vector<uint64_t> taken;
    bool placed_all = true;
    for (size_t size = n; size > 0 && placed_all; --size) {
      for (const uint32_t b : by_size[size]) {
        bool placed = false;
        for (uint32_t d = 0; d < max_tries && !placed; ++d) {
          taken.clear();
          placed = true;
          for (const uint32_t i : buckets[b]) {
            const uint64_t slot = pelliton::asset_slot_hash(files[i].path, t.seed, d) & (slot_count - 1);
            if (t.slots[slot] >= 0 || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
              placed = false;
              break;
            }
            taken.push_back(slot);
          }
          if (placed) {
            for (size_t k = 0; k < taken.size(); ++k) t.slots[taken[k]] = static_cast<int32_t>(buckets[b][k]);
            t.displacements[b] = d;
          }
        }
        if (!placed) {
          placed_all = false;
          break;
        }
      }
    }
    if (placed_all) return t;
  }
}

// Written whole or not at all.
void write_file(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

}  // namespace

int main(int argc, char** argv) try {
  fs::path root, out_path, listing_path;
  std::string function;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--root") root = argv[i + 1];
    else if (key == "--out") out_path = argv[i + 1];
    else if (key == "--listing") listing_path = argv[i + 1];
    else if (key == "--function") function = argv[i + 1];
    else throw std::runtime_error("unknown option " + key);
  }
  if (!root.empty() && !listing_path.empty()) {
    const std::string listing = listing_of(root);
    std::error_code ec;
    bool same = false;
    if (fs::exists(listing_path, ec)) {
      try {
        same = read_file(listing_path) == listing;
      } catch (const std::exception&) {
      }
    }
    if (!same) write_file(listing_path, listing);
    return 0;
  }
  if (root.empty() || out_path.empty() || function.empty()) {
    std::cerr << "usage: bundle_gen --root DIR --out FILE.cpp --function NAME\n"
                 "       bundle_gen --root DIR --listing STAMP\n";
    return 2;
  }

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) {
      File f;
      f.source = it->path();
      f.path = "/" + fs::relative(it->path(), root).generic_string();
      files.push_back(std::move(f));
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  // Quality 11 is slow on large files; compress several at once.
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        try {
          File& f = files[i];
          f.content = read_file(f.source);
          f.stored = compress(f.content);
          if (f.path.size() >= 3 && f.path.compare(f.path.size() - 3, 3, ".js") == 0) {
            f.script_hash = script_hash(f.content);
          }
        } catch (...) {
          std::lock_guard lock(failure_lock);
          failure = std::current_exception();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);

  const Table table = place(files);
  const std::vector<int32_t>& slots = table.slots;

  std::ostringstream out;
  out << "// Generated by tools/bundle_gen from " << comment_text(root.generic_string()) << "; do not edit.\n"
      << "#include \"manifest/asset_bundle.hpp\"\n\n"
      << "namespace pelliton {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "// " << comment_text(files[i].path) << ": " << files[i].content.size() << " bytes\n"
        << "constexpr char stored_" << i << "[] =\n";
    write_literal(out, files[i].stored);
    out << ";\n\n";
  }
  out << "constexpr AssetEntry entries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].path);
    out << ", {stored_" << i << ", " << files[i].stored.size() << "}, " << files[i].content.size() << "},\n";
  }
  if (files.empty()) out << "    {\"\", {}, 0},  // no files: this entry is in no slot\n";
  out << "};\n\nconstexpr int32_t slots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << slots[i] << ",";
  out << "\n};\n\nconstexpr uint32_t displacements[] = {";
  for (size_t i = 0; i < table.displacements.size(); ++i)
    out << (i % 16 == 0 ? "\n    " : " ") << table.displacements[i] << ",";
  out << "\n};\n\nconstexpr std::string_view hashes[] = {\n";
  size_t hash_count = 0;
  for (const File& f : files) {
    if (f.script_hash.empty()) continue;
    out << "    \"" << f.script_hash << "\",\n";
    ++hash_count;
  }
  if (hash_count == 0) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
      << "const AssetBundle& " << function << "() {\n"
      << "  static constexpr AssetBundle bundle{\n"
      << "      std::span<const AssetEntry>(entries, " << files.size() << "),\n"
      << "      slots,\n"
      << "      displacements,\n"
      << "      " << table.seed << "ULL,\n"
      << "      std::span<const std::string_view>(hashes, " << hash_count << ")};\n"
      << "  return bundle;\n}\n\n}  // namespace pelliton\n";
  write_file(out_path, out.str());

  return 0;
} catch (const std::exception& e) {
  std::cerr << "bundle_gen: " << e.what() << "\n";
  return 1;
}
