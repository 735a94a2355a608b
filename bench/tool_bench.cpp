// The tool's `layout --json` path end to end, stage by stage, beside the floor of each stage:
// reading a graph's file (norra_io::read_graph_file, in blocks) beside the fastest plain way to
// the same values from the same file (read it into memory, then a simdjson parse that reads every
// value; each part also timed alone, and parse_graph's read of the whole text in memory beside
// them), laying it out, and writing the layout document (norra_io::write_layout_document, with
// the per-transfer details and the bindings table the tool writes) to /dev/null beside one copy
// of the same bytes, and beside a formatting floor: the same bytes made from the document's
// numbers, pre-extracted, and the text between them, precomputed. It also measures the peak
// memory of the three stages together against the bytes of the layout's own records. Prints one
// line per graph and stage; every figure is the best of a few repetitions in warm memory.
//
//   build/release/bench/norra_tool_bench
//   build/release/bench/norra_tool_bench --write-graphs DIR  # only writes DIR/NAME.json, for
//                                                            # timing norra-host itself
//   build/release/bench/norra_tool_bench --write-once NAME   # only writes NAME's document once,
//                                                            # for counting its instructions
#include <fcntl.h>
#include <fmt/core.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/timing.hpp"
#include "bench/warm_memory.hpp"
#include "bench/workloads.hpp"
#include "norra/io/json.hpp"

namespace norra_bench {
namespace {

using norra_runtime::ExecutableGraph;

constexpr int REPETITIONS = 5;
constexpr double MIN_REPETITION_SECONDS = 0.05;
constexpr double READ_TARGET = 3.0;
constexpr double WRITE_TARGET = 3.0;
constexpr double MEMORY_TARGET = 3.0;

// Seconds per call of `body`, with this program's repetitions.
template <typename Body>
double best_seconds(Body&& body) {
  return norra_bench::best_seconds(REPETITIONS, MIN_REPETITION_SECONDS, std::forward<Body>(body));
}

// Touches every value of a JSON document: numbers are read, strings and keys measured.
std::uint64_t touch(simdjson::ondemand::value value) {
  std::uint64_t sum = 0;
  switch (value.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) {
        sum += field.unescaped_key().value().size();
        sum += touch(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : value.get_array()) sum += touch(element.value());
      break;
    case simdjson::ondemand::json_type::number:
      sum += value.get_uint64().value();
      break;
    case simdjson::ondemand::json_type::string:
      sum += value.get_string().value().size();
      break;
    default:
      sum += 1;
      break;
  }
  return sum;
}

// Keeps the compiler from dropping a copy whose result is never read.
void benchmark_clobber(const char* bytes) {
  asm volatile("" : : "r"(bytes) : "memory");
}

// Starts a new peak: the kernel sets the high-water mark back to the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What the tool adds to a layout document: each binding's place and each transfer's origin.
struct Details {
  norra_runtime::HostPlacement placement;
  norra_runtime::TransferOriginWalk origins;  // driven by the write, as the tool's is
};

Details details_of(std::string_view name, const ExecutableGraph& graph) {
  auto placement = norra_runtime::place_host_bindings(graph);
  auto origins = norra_runtime::TransferOriginWalk::of(graph);
  if (!placement || !origins) {
    fmt::print(stderr, "{}: the graph cannot be placed\n", name);
    std::exit(EXIT_FAILURE);
  }
  return {std::move(*placement), *origins};
}

// The layout document as `norra-host layout --json` writes it.
bool write_document(std::ostream& out, const ExecutableGraph& graph,
                    const norra_runtime::HostLayout& layout, const Details& details) {
  const norra_io::LayoutDetails view{graph, details.placement, details.origins};
  return norra_io::write_layout_document(out, layout, nullptr, 2, &view).has_value();
}

// A document cut at its numbers, for the formatting floor: every number outside a string, in
// order, and around them the text between two numbers (separators, indentation, keys, brackets,
// enumerator names and strings as written). Each piece is kept once in `pieces`, followed by
// PIECE_COPY bytes that a fixed-size copy may read past the last one.
constexpr std::size_t PIECE_COPY = 64;
struct CutDocument {
  struct Piece {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  std::string pieces;
  std::vector<Piece> between;  // one more than `numbers`: before each and after the last
  std::vector<std::uint64_t> numbers;
};

CutDocument cut_at_numbers(std::string_view text) {
  CutDocument cut;
  std::unordered_map<std::string_view, std::uint32_t> kept;  // views of `text`
  const auto add_piece = [&](std::string_view piece) {
    const auto [entry, added] =
        kept.try_emplace(piece, static_cast<std::uint32_t>(cut.pieces.size()));
    if (added) cut.pieces.append(piece);
    cut.between.push_back({entry->second, static_cast<std::uint32_t>(piece.size())});
  };
  std::size_t start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      in_string = c != '"';
      i += c == '\\' ? 2 : 1;
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c >= '0' && c <= '9') {
      add_piece(text.substr(start, i - start));
      std::uint64_t number = 0;
      const char* end = std::from_chars(text.data() + i, text.data() + text.size(), number).ptr;
      cut.numbers.push_back(number);
      i = static_cast<std::size_t>(end - text.data());
      start = i;
    } else {
      ++i;
    }
  }
  add_piece(text.substr(start));
  cut.pieces.append(PIECE_COPY, '\0');
  return cut;
}

// The document again from its cut, at `out` (which has PIECE_COPY bytes of room past the
// document's end): a copy of each piece (a fixed-size copy of 32 or 64 bytes where it fits),
// std::to_chars for each number, no checks. Returns the end.
char* format_cut(char* out, const CutDocument& cut) {
  const char* const pieces = cut.pieces.data();
  const auto put = [&](const CutDocument::Piece& piece) {
    if (piece.size <= PIECE_COPY / 2) {
      std::memcpy(out, pieces + piece.at, PIECE_COPY / 2);
    } else if (piece.size <= PIECE_COPY) {
      std::memcpy(out, pieces + piece.at, PIECE_COPY);
    } else {
      std::memcpy(out, pieces + piece.at, piece.size);
    }
    out += piece.size;
  };
  for (std::size_t i = 0; i < cut.numbers.size(); ++i) {
    put(cut.between[i]);
    out = std::to_chars(out, out + 20, cut.numbers[i]).ptr;
  }
  put(cut.between.back());
  return out;
}

void run(std::string_view name, const ExecutableGraph& graph) {
  const std::string text = norra_io::to_json_text(graph);
  const simdjson::padded_string padded(text);
  std::ofstream null_out("/dev/null", std::ios::binary);

  // Peak memory of what the tool does, from a trimmed heap: read the graph's file, lay it out,
  // place its bindings and find each transfer's origin, write the document.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      fmt::format("norra_tool_bench_{}_{}.json", static_cast<long>(getpid()), name);
  {
    std::ofstream file(path, std::ios::binary);
    if (!file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush()) {
      fmt::print(stderr, "cannot write {}\n", path.string());
      std::exit(EXIT_FAILURE);
    }
  }
  return_freed_memory();
  keep_freed_memory();
  const std::uint64_t before = resident_bytes("VmRSS:");
  reset_peak();
  std::uint64_t record_bytes = 0;
  {
    auto read = norra_io::read_graph_file(path.string());
    if (!read) {
      fmt::print(stderr, "{}: read_graph_file failed: {}\n", name, read.error().message());
      std::exit(EXIT_FAILURE);
    }
    auto layout = norra_runtime::build_host_layout(*read);
    if (!layout) {
      fmt::print(stderr, "{}: build_host_layout failed: {}\n", name, layout.error().message());
      std::exit(EXIT_FAILURE);
    }
    record_bytes = layout_record_bytes(*layout);
    const Details details = details_of(name, *read);
    if (!write_document(null_out, *read, *layout, details)) std::exit(EXIT_FAILURE);
  }
  const std::uint64_t peak = resident_bytes("VmHWM:") - before;

  const auto layout = norra_runtime::build_host_layout(graph);
  const Details details = details_of(name, graph);
  std::ostringstream document;
  if (!layout || !write_document(document, graph, *layout, details)) std::exit(EXIT_FAILURE);
  const std::string written = std::move(document).str();

  // The floor: the fastest plain way to the same values from the same file. Read the file into
  // memory the process holds (open, fstat, read its size into a buffer with the parser's padding,
  // close), then parse it with simdjson, either on demand touching every value (numbers read,
  // strings and keys measured) or into a DOM (which reads every value), whichever is faster.
  // Each part is timed alone beside it.
  std::vector<char> file_bytes(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  const auto read_file = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(EXIT_FAILURE);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) != text.size()) {
      std::exit(EXIT_FAILURE);
    }
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, file_bytes.data() + got, text.size() - got);
      if (n <= 0) std::exit(EXIT_FAILURE);
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return simdjson::padded_string_view(file_bytes.data(), text.size(), file_bytes.size());
  };
  simdjson::ondemand::parser on_demand;
  const auto parse_on_demand = [&](simdjson::padded_string_view bytes) {
    auto doc = on_demand.iterate(bytes);
    volatile std::uint64_t sum = touch(doc.get_value().value());
    (void)sum;
  };
  simdjson::dom::parser dom;
  const auto parse_dom = [&](simdjson::padded_string_view bytes) {
    simdjson::dom::element root;
    if (dom.parse(bytes.data(), bytes.size(), false).get(root) != simdjson::SUCCESS) {
      std::exit(EXIT_FAILURE);
    }
    asm volatile("" : : "r"(&root) : "memory");
  };
  const double file_read = best_seconds([&] {
    (void)read_file();
    benchmark_clobber(file_bytes.data());
  });
  const double on_demand_only = best_seconds([&] { parse_on_demand(padded); });
  const double dom_only = best_seconds([&] { parse_dom(padded); });
  const double on_demand_floor = best_seconds([&] { parse_on_demand(read_file()); });
  const double dom_floor = best_seconds([&] { parse_dom(read_file()); });
  const double read_floor = std::min(on_demand_floor, dom_floor);
  const std::string_view floor_parse = on_demand_floor <= dom_floor ? "on demand" : "DOM";
  // The tool's read: the file (in the page cache) read in blocks, each value taken as it comes.
  const double read = best_seconds([&] {
    auto parsed = norra_io::read_graph_file(path.string());
    if (!parsed) std::exit(EXIT_FAILURE);
  });
  // The same graph read from its whole text in memory, as parse_graph reads it.
  const double read_text = best_seconds([&] {
    auto parsed = norra_io::parse_graph(text, name);
    if (!parsed) std::exit(EXIT_FAILURE);
  });
  std::filesystem::remove(path);
  const double lay_out = best_seconds([&] {
    auto built = norra_runtime::build_host_layout(graph);
    if (!built) std::exit(EXIT_FAILURE);
  });
  // Writing to /dev/null costs the kernel nothing, so the floor makes the same bytes in memory
  // the process holds: one copy of the finished document into a buffer of its size.
  std::string buffer(written.size(), '\0');
  const double write_floor = best_seconds([&] {
    std::memcpy(buffer.data(), written.data(), written.size());
    benchmark_clobber(buffer.data());
  });
  const double write = best_seconds([&] {
    if (!write_document(null_out, graph, *layout, details)) std::exit(EXIT_FAILURE);
    null_out.flush();
  });
  // The formatting floor: the numbers and the pieces between them ready beforehand, timed the
  // formatting of the numbers and the copies of the pieces into a buffer the process holds.
  const CutDocument cut = cut_at_numbers(written);
  std::string formatted(written.size() + PIECE_COPY, '\0');
  const auto formatted_size =
      static_cast<std::size_t>(format_cut(formatted.data(), cut) - formatted.data());
  if (std::string_view(formatted).substr(0, formatted_size) != written) {
    fmt::print(stderr, "{}: the formatting floor does not make the document\n", name);
    std::exit(EXIT_FAILURE);
  }
  const double format_floor = best_seconds([&] {
    format_cut(formatted.data(), cut);
    benchmark_clobber(formatted.data());
  });

  const auto verdict = [](double ratio, double target) {
    return ratio <= target ? std::string("met") : fmt::format("missed, target {:.0f}x", target);
  };
  fmt::print("{:<12} read  {:>10.1f} us  floor {:>10.1f} us  {:>6.2f}x {}  ({} bytes of JSON)\n",
             name, read * 1e6, read_floor * 1e6, read / read_floor,
             verdict(read / read_floor, READ_TARGET), text.size());
  fmt::print(
      "{:<12} floor: reading the file and parsing it {} ({}); reading the file {:.1f} us, "
      "parsing only {:.1f} us on demand, {:.1f} us DOM; read of the whole text {:.1f} us, {:.2f}x "
      "of the floor\n",
      name, floor_parse, simdjson::get_active_implementation()->name(), file_read * 1e6,
      on_demand_only * 1e6, dom_only * 1e6, read_text * 1e6, read_text / read_floor);
  fmt::print("{:<12} write {:>10.1f} us  floor {:>10.1f} us  {:>6.2f}x {}  ({} bytes written)\n",
             name, write * 1e6, write_floor * 1e6, write / write_floor,
             verdict(write / write_floor, WRITE_TARGET), written.size());
  fmt::print(
      "{:<12} format floor {:>8.1f} us  write/format {:>6.2f}x  format/copy {:>6.2f}x  ({} "
      "numbers, "
      "{} pieces, {} bytes of distinct pieces)\n",
      name, format_floor * 1e6, write / format_floor, format_floor / write_floor,
      cut.numbers.size(), cut.between.size(), cut.pieces.size() - PIECE_COPY);
  fmt::print(
      "{:<12} layout {:>9.1f} us;  peak memory {} bytes, {:.2f}x the layout's {} bytes of "
      "records {}\n",
      name, lay_out * 1e6, peak, static_cast<double>(peak) / static_cast<double>(record_bytes),
      record_bytes,
      verdict(static_cast<double>(peak) / static_cast<double>(record_bytes), MEMORY_TARGET));
}

}  // namespace
}  // namespace norra_bench

int main(int argc, char** argv) {
  using namespace norra_bench;
  keep_freed_memory();
  const std::pair<std::string_view, ExecutableGraph (*)()> graphs[] = {
      {"1_tile", [] { return tiles_graph(1); }},
      {"64_tiles", [] { return tiles_graph(64); }},
      {"1472_tiles", [] { return full_chip_graph(); }},
      {"1GiB_window", [] { return large_window_graph(); }},
  };
  if (argc == 3 && std::string_view(argv[1]) == "--write-graphs") {
    for (const auto& [name, make] : graphs) {
      const std::string path = fmt::format("{}/{}.json", argv[2], name);
      std::ofstream out(path, std::ios::binary);
      if (!norra_io::write_json(out, make(), 0) || !out.flush()) {
        fmt::print(stderr, "cannot write {}\n", path);
        return EXIT_FAILURE;
      }
    }
    return EXIT_SUCCESS;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--write-once") {
    for (const auto& [name, make] : graphs) {
      if (name != argv[2]) continue;
      const ExecutableGraph graph = make();
      const auto layout = norra_runtime::build_host_layout(graph);
      if (!layout) return EXIT_FAILURE;
      const Details details = details_of(name, graph);
      std::ofstream null_out("/dev/null", std::ios::binary);
      return write_document(null_out, graph, *layout, details) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    fmt::print(stderr, "no graph {}\n", argv[2]);
    return EXIT_FAILURE;
  }
  if (argc != 1) {
    fmt::print(stderr, "usage: {} [--write-graphs DIR | --write-once NAME]\n", argv[0]);
    return EXIT_FAILURE;
  }
  for (const auto& [name, make] : graphs) run(name, make());
  return EXIT_SUCCESS;
}
