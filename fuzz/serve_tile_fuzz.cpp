// serve_tile with arbitrary request paths: never crashes, answers 200 or 404, and never
// touches a file outside the cache root. Every open, create, rename, delete and mkdir of the
// process is checked while a request is being served; a path outside the root aborts.
// The network is never reached: this build's tile origins must be a closed loopback port
// (the fuzz build's defaults), which the target checks before it starts.
//   serve_tile_fuzz fuzz/corpus/serve_tile
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "common/runtime.hpp"
#include "tiles/scheme_server.hpp"
#include "tiles/tile_cache.hpp"

namespace fs = std::filesystem;

namespace {

// Checks run only while this is set, which is just across the serve_tile call and the self-test in
// World, so the fixture's own setup writes outside the root freely.
std::atomic<bool> g_armed{false};
// While set, an outside path bumps g_self_test_hits and the call goes on instead of aborting, so
// World can confirm that the interception is live.
std::atomic<bool> g_self_test{false};  // count instead of aborting
std::atomic<int> g_self_test_hits{0};
// The trailing "/" means a sibling such as ".../vytiles2/x" is not taken as inside merely because
// it shares the root's text as a prefix.
std::string g_root;  // absolute, normalised, with a trailing separator

// Finds the directory behind a descriptor through its /proc/self/fd link; readlink does not
// terminate the text, hence the explicit NUL. When the link can't be read, relative paths are
// resolved from "/", which lies outside the root, so the call is reported rather than let through.
std::string fd_path(int dirfd) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "/";
  buf[n] = '\0';
  return buf;
}

// Aborts when an armed call names a path outside the cache root.
void check(int dirfd, const char* path, const char* what) {
  // A null path is passed straight to the real call, which reports its own error.
  if (!g_armed.load(std::memory_order_relaxed) || path == nullptr) return;
  fs::path p(path);
  // A relative name is joined to the working directory, or to the directory of dirfd for the *at
  // calls, before it is compared.
  if (p.is_relative()) p = (dirfd == AT_FDCWD ? fs::current_path() : fs::path(fd_path(dirfd))) / p;
  // Normalisation is purely textual: "root/../usat/3/1/2.tile" becomes
  // "<base>/box/usat/3/1/2.tile" without touching the disk, so escapes through ".." are caught,
  // though symlinks are not followed.
  const std::string norm = p.lexically_normal().string();
  // The second test lets the root directory itself through: "<root>" plus "/" equals g_root.
  if (norm.rfind(g_root, 0) == 0 || norm + "/" == g_root) return;
  if (g_self_test) {
    ++g_self_test_hits;
    return;
  }
  std::fprintf(stderr, "serve_tile touched a path outside the cache root: %s(%s)\n", what, norm.c_str());
  std::abort();
}

// RTLD_NEXT returns the next definition after this program, the C library's, so a wrapper never
// calls itself.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The file calls the tile code can make, checked and passed on to the C library.
extern "C" {
// The mode argument exists only with O_CREAT or O_TMPFILE, so reading the variadic argument in any
// other case would read a value the caller never passed.
int open(const char* path, int flags, ...) {
  check(AT_FDCWD, path, "open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  // Looked up once, on the first call, and kept for all later calls.
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  return fn(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  check(AT_FDCWD, path, "open64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  static auto fn = real<int (*)(const char*, int, ...)>("open64");
  return fn(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  check(dirfd, path, "openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
  return fn(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  check(dirfd, path, "openat64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
  return fn(dirfd, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
  check(AT_FDCWD, path, "fopen");
  static auto fn = real<FILE* (*)(const char*, const char*)>("fopen");
  return fn(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  check(AT_FDCWD, path, "fopen64");
  static auto fn = real<FILE* (*)(const char*, const char*)>("fopen64");
  return fn(path, mode);
}
int mkdir(const char* path, mode_t mode) {
  check(AT_FDCWD, path, "mkdir");
  static auto fn = real<int (*)(const char*, mode_t)>("mkdir");
  return fn(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  check(dirfd, path, "mkdirat");
  static auto fn = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return fn(dirfd, path, mode);
}
// Both ends are checked, so moving a file from inside the root to outside it is caught as well.
int rename(const char* from, const char* to) {
  check(AT_FDCWD, from, "rename");
  check(AT_FDCWD, to, "rename");
  static auto fn = real<int (*)(const char*, const char*)>("rename");
  return fn(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  check(fromfd, from, "renameat");
  check(tofd, to, "renameat");
  static auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  return fn(fromfd, from, tofd, to);
}
int unlink(const char* path) {
  check(AT_FDCWD, path, "unlink");
  static auto fn = real<int (*)(const char*)>("unlink");
  return fn(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  check(dirfd, path, "unlinkat");
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  return fn(dirfd, path, flags);
}
int remove(const char* path) {
  check(AT_FDCWD, path, "remove");
  static auto fn = real<int (*)(const char*)>("remove");
  return fn(path);
}
}

namespace {

// Two passes with libpng's simplified writer: a null buffer first yields the size needed, then the
// same call fills a buffer of that size. Every byte of the 16x16 RGBA image is shade, so each tile
// differs in colour.
std::string tiny_png(uint8_t shade) {
  std::vector<uint8_t> px(16 * 16 * 4, shade);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 16;
  img.height = 16;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Parent directories are created first, so seeding can name deep tile paths directly.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The same loopback test as the other targets, on the origin text's prefix only.
bool loopback(std::string_view origin) { return origin.rfind("http://127.", 0) == 0; }

// Built once per process by world(): the runtime serve_tile runs on, a temporary tree with the
// cache root nested two levels deep, and the cache over that root.
struct World {
  pelliton::Runtime rt{2, 1};
  fs::path base;
  pelliton::TileCacheRef cache;

  World() {
    for (const char* o : {pelliton::build::national_map_origin, pelliton::build::world_origin,
                          pelliton::build::mosaic_origin}) {
      if (!loopback(o)) {
        std::fprintf(stderr, "refusing to fuzz: tile origin %s is not loopback (configure with the fuzz defaults)\n", o);
        std::exit(1);
      }
    }
    // mkdtemp replaces the X characters to create a fresh directory for each process.
    char tmpl[] = "/tmp/pelliton-fuzz-XXXXXX";
    base = ::mkdtemp(tmpl);
    const fs::path root = base / "box" / "vytiles";
    fs::create_directories(root);
    // Tiles inside, decoys beside and above the root.
    put(root / "usat" / "3" / "1" / "2.tile", tiny_png(10));
    put(root / "_saved" / "esat" / "0" / "0" / "0.tile", tiny_png(200));
    put(root / "naiptest" / "2" / "1" / "1.tile", tiny_png(90));
    // This decoy has the same relative path as the first tile inside the root, so an escape by a
    // single ".." lands on a real file.
    put(base / "box" / "usat" / "3" / "1" / "2.tile", tiny_png(30));
    put(base / "outside" / "secret.tile", tiny_png(40));
    // This is the prefix check() compares against, built from the same root the cache is given.
    g_root = fs::weakly_canonical(root).lexically_normal().string() + "/";
    std::string error;
    cache = pelliton::create_tile_cache(root, pelliton::PlaceholderSpec{}, pelliton::HttpClient::Options{}, error);
    if (!cache) {
      std::fprintf(stderr, "no cache: %s\n", error.c_str());
      std::exit(1);
    }
    cache->total_bytes = 0;  // no first count of the tree while fuzzing

    // The checks must be live: an open outside the root is seen, one inside is not.
    g_self_test = true;
    g_armed = true;
    std::ifstream((base / "outside" / "secret.tile").string()).close();
    std::ifstream((root / "usat" / "3" / "1" / "2.tile").string()).close();
    ::close(::open((root / ".." / "usat" / "3" / "1" / "2.tile").c_str(), O_RDONLY));
    g_armed = false;
    g_self_test = false;
    // Exactly two hits are expected: the file under "outside" and the ".." path, which normalises
    // to the decoy beside the root; the in-root open must not count.
    if (g_self_test_hits != 2) {
      std::fprintf(stderr, "file interception is not active (%d hits)\n", g_self_test_hits.load());
      std::exit(1);
    }
  }
};

World& world() {
  static World* w = new World();  // never destroyed: libFuzzer exits without unwinding
  return *w;
}

}  // namespace

// Building the world here keeps its one-time setup out of the first input's timing and outside any
// armed window.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  // The raw bytes, embedded NULs included, become the request path unchanged.
  std::string path(reinterpret_cast<const char*>(data), size);
  g_armed = true;
  // get() blocks until the coroutine finishes, so every file call serve_tile makes falls inside
  // the armed window.
  auto r = asio::co_spawn(w.rt.executor(), pelliton::serve_tile(w.cache, std::move(path)), asio::use_future).get();
  g_armed = false;
  // A 404 carries an empty body and exactly one header; anything else must be a 200 with a
  // non-empty body and three headers.
  if (r.status == 404) {
    if (!r.body.empty() || r.headers.size() != 1) std::abort();
  } else if (r.status != 200 || r.body.empty() || r.headers.size() != 3) {
    std::abort();
  }
  return 0;
}
