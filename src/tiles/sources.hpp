#pragma once
// The compiled-in table of tile sources, the tile key and the rule for coordinate texts.
#include <optional>
#include <string>
#include <string_view>

namespace pelliton {

// The source's URL template ("{z}", "{x}" and "{y}" stand for the tile's texts), or
// nothing when `name` is not in the table (compared byte for byte).
std::optional<std::string> source_url_template(std::string_view name);
bool is_known_source(std::string_view name);

// z, x and y travel as texts: 1 to 10 ASCII digits, leading zeros kept.
bool is_coordinate_text(std::string_view text);

// source/z/x/y, each exactly as received.
std::string tile_key(std::string_view source, std::string_view z, std::string_view x, std::string_view y);

// The template with every "{z}", then every "{x}", then every "{y}" replaced.
std::string tile_url(std::string_view tmpl, std::string_view z, std::string_view x, std::string_view y);

}  // namespace pelliton
