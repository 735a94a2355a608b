// The JSON forms of the tool: an executable graph (what `norra-host layout` reads), a host layout
// and a tile program (what `norra-host layout --json` writes). docs/graph-format.md describes them.
//
// Reading never throws and never trusts its input: a file larger than MAX_INPUT_BYTES, nesting
// deeper than MAX_JSON_DEPTH, a syntax error (with line and column), a missing or unknown key, or a
// value of the wrong type or range each becomes an InputError whose text names the JSON path:
//   /host_inputs/0/slices/2/tile_address: expected an unsigned 32-bit integer, got -4
//
//   auto text = read_input_file("graph.json");
//   auto graph = text ? parse_graph(*text, "graph.json") : std::unexpected(text.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "norra/exchange/host_programs.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"

namespace norra_host {

// Keys keep the order in which they are written, so output reads like the documentation.
using Json = nlohmann::ordered_json;

// Bigger inputs are refused before they are read: a graph of this size already holds millions of
// region slices.
inline constexpr std::size_t MAX_INPUT_BYTES = std::size_t{256} << 20;
// The deepest document the formats need is 9 levels; anything much deeper is not a graph.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The complete text of an input error, location first ("graph.json:3:7: ...",
// "graph.json: /schedule: missing key \"tile_count\"").
struct InputError {
  std::string message;
};

// The file's bytes, or the path and the system's reason it could not be read.
[[nodiscard]] std::expected<std::string, InputError> read_input_file(const std::string& path);

// Parses JSON text with the depth limit; `source` names the text in messages.
[[nodiscard]] std::expected<Json, InputError> parse_json(std::string_view text,
                                                         std::string_view source);

[[nodiscard]] std::expected<norra_runtime::ExecutableGraph, InputError> graph_from_json(
    const Json& json, std::string_view source);
[[nodiscard]] std::expected<norra_runtime::HostLayout, InputError> host_layout_from_json(
    const Json& json, std::string_view source);
[[nodiscard]] std::expected<norra_exchange::TileToHostProgram, InputError> program_from_json(
    const Json& json, std::string_view source);

// parse_json followed by graph_from_json.
[[nodiscard]] std::expected<norra_runtime::ExecutableGraph, InputError> parse_graph(
    std::string_view text, std::string_view source);

// The writers produce exactly what the readers accept: tile addresses and host offsets as hex
// strings, instruction and packet words as hex strings, every other integer as a number, and
// every key, lists included.
[[nodiscard]] Json to_json(const norra_runtime::ExecutableGraph& graph);
[[nodiscard]] Json to_json(const norra_runtime::HostLayout& layout);
[[nodiscard]] Json to_json(const norra_exchange::TileToHostProgram& program);

[[nodiscard]] std::string_view direction_name(norra_runtime::HostDirection direction);

}  // namespace norra_host
