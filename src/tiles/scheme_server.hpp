#pragma once
// The `vytile` scheme server: answers a tile request path ("/t/source/z/x/y" or the direct
// "/source/z/x/y") with the cached or fetched tile, else an enlargement of a cached coarser
// tile, else 404. The response is a plain value; the web-view glue hands it to the
// request's responder.
#include <asio.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tiles/tile_cache.hpp"

namespace pelliton {

struct SchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, lower-case names
  std::string body;
};

// 404, `access-control-allow-origin: *`, empty body.
SchemeResponse tile_not_found_response();

// The answer to one request. `path` is the request URI's path; a query or fragment still
// attached to it is ignored. The path is used as its bytes stand (no percent-decoding).
asio::awaitable<SchemeResponse> serve_tile(TileCacheRef cache, std::string path);

}  // namespace pelliton
