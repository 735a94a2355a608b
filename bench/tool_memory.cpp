// Where the peak memory of the tool's `layout --json` path goes: the same steps as the tool
// (read_graph_file, the graph's warnings, build_host_layout, place_host_bindings with the origin
// walk's check, the write of the detailed document to /dev/null, which drives the origin walk),
// each followed by the
// heap bytes live, the heap's high-water mark and the rise of the process's resident high-water
// mark (VmHWM) since the start; then the parts of the read measured one at a time: the file's text,
// the JSON parser's buffers over that text (its index of the text on its own), and the graph as
// read (heap bytes, and its binding vectors' bytes by size against by capacity). Every figure is
// one run from a trimmed heap, against the bytes of the layout's records. Heap bytes are each
// block's usable size plus its header (bench/heap_accounting.hpp); resident bytes are whole pages
// touched.
//
// Each graph is measured with the heap in two forms (bench/warm_memory.hpp), each in a process
// of its own: warm (nothing freed goes back to the kernel, as in norra_tool_bench) and cold
// (blocks of 128 KiB and more mapped and unmapped, as a fresh process such as the tool has them).
//
//   build/release/bench/norra_tool_memory             the graphs of bench/workloads.hpp
//   build/release/bench/norra_tool_memory GRAPH_FILE  a graph written to a file (for example by
//                                                     norra_scaling --write-graph)
#include <fmt/core.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/heap_accounting.hpp"
#include "bench/warm_memory.hpp"
#include "bench/workloads.hpp"
#include "norra/io/json.hpp"
#include "norra/runtime/graph_warnings.hpp"

namespace norra_bench {
namespace {

using norra_package::Binding;
using norra_runtime::ExecutableGraph;

[[noreturn]] void fail(std::string_view name, std::string_view what) {
  fmt::print(stderr, "{}: {}\n", name, what);
  std::exit(EXIT_FAILURE);
}

// One measurement from a trimmed heap: the heap and the resident high-water mark restart here.
class Measure {
 public:
  explicit Measure(bool warm) {
    return_freed_memory();
    if (warm) keep_freed_memory();
    heap_before_ = heap_use().live;
    resident_before_ = resident_bytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    reset_heap_peak();
    sample_before_frees(true);
  }
  Measure(const Measure&) = delete;
  Measure& operator=(const Measure&) = delete;
  ~Measure() { sample_before_frees(false); }
  // The most resident bytes sampled since the start (bench/heap_accounting.hpp), now included.
  [[nodiscard]] std::uint64_t sampled_peak() const {
    sample_resident();
    return resident_peak() - resident_before_;
  }
  [[nodiscard]] std::uint64_t live() const { return heap_use().live - heap_before_; }
  [[nodiscard]] std::uint64_t heap_peak() const { return heap_use().peak - heap_before_; }
  [[nodiscard]] static std::uint64_t resident_peak_now() { return resident_bytes("VmHWM:"); }
  [[nodiscard]] std::uint64_t hwm_rise() const { return resident_peak_now() - resident_before_; }

 private:
  std::uint64_t heap_before_ = 0;
  std::uint64_t resident_before_ = 0;
};

// The bytes a graph's binding vectors hold by size and by capacity, records included; strings
// count when they outgrow their inline buffer.
struct VectorBytes {
  std::uint64_t size = 0;
  std::uint64_t capacity = 0;

  template <typename T>
  void add(const std::vector<T>& values) {
    size += values.size() * sizeof(T);
    capacity += values.capacity() * sizeof(T);
  }
  void add(const std::string& text) {
    if (text.capacity() <= std::string().capacity()) return;
    size += text.size() + 1;
    capacity += text.capacity() + 1;
  }
};

VectorBytes binding_vector_bytes(const ExecutableGraph& graph) {
  VectorBytes bytes;
  for (const auto* side : {&graph.outputs, &graph.host_inputs, &graph.host_outputs}) {
    bytes.add(*side);
    for (const Binding& binding : *side) {
      bytes.add(binding.name);
      bytes.add(binding.dtype);
      bytes.add(binding.shape);
      bytes.add(binding.slices);
    }
  }
  return bytes;
}

struct Stage {
  std::string_view name;
  std::uint64_t live;           // heap bytes live after the stage
  std::uint64_t heap_peak;      // the heap's high-water mark up to its end
  std::uint64_t resident_peak;  // VmHWM's rise up to its end
  std::uint64_t sampled_peak;   // the most resident bytes sampled up to its end
};

double ratio(std::uint64_t numerator, std::uint64_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The steps and parts below for the graph in the file at `path`, of `text_bytes` bytes.
void run_file(std::string_view name, const std::filesystem::path& path, std::uint64_t text_bytes,
              bool warm, bool print);

void run(std::string_view name, const ExecutableGraph& graph, bool warm, bool print = true) {
  const std::string text = norra_io::to_json_text(graph);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      fmt::format("norra_tool_memory_{}_{}.json", static_cast<long>(getpid()), name);
  {
    std::ofstream file(path, std::ios::binary);
    if (!file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush()) {
      fail(name, "cannot write " + path.string());
    }
  }
  run_file(name, path, text.size(), warm, print);
  std::filesystem::remove(path);
}

void run_file(std::string_view name, const std::filesystem::path& path, std::uint64_t text_bytes,
              bool warm, bool print) {
  std::ofstream null_out("/dev/null", std::ios::binary);

  // The tool's steps, in one run.
  std::vector<Stage> stages;
  stages.reserve(5);
  std::uint64_t record_bytes = 0;
  std::uint64_t graph_heap = 0;
  VectorBytes vectors;
  {
    const Measure measure(warm);
    const auto stage = [&](std::string_view stage_name) {
      stages.push_back({stage_name, measure.live(), measure.heap_peak(), measure.hwm_rise(),
                        measure.sampled_peak()});
    };
    auto read = norra_io::read_graph_file(path.string());
    if (!read) fail(name, read.error().message());
    stage("read_graph_file");
    graph_heap = measure.live();
    vectors = binding_vector_bytes(*read);
    // The tool looks for the graph's warnings before it lays the graph out, and prints each.
    std::uint64_t warning_bytes = 0;
    norra_runtime::for_each_graph_warning(*read, [&](const norra_runtime::GraphWarning& warning) {
      warning_bytes += warning.text.size();
      return true;
    });
    stage("warnings");
    auto layout = norra_runtime::build_host_layout(*read);
    if (!layout) fail(name, layout.error().message());
    record_bytes = layout_record_bytes(*layout);
    stage("build_host_layout");
    auto placement = norra_runtime::place_host_bindings(*read);
    auto origins = norra_runtime::TransferOriginWalk::of(*read);
    if (!placement || !origins) fail(name, "the graph cannot be placed");
    stage("placement");
    const norra_io::LayoutDetails details{*read, *placement, *origins};
    if (!norra_io::write_layout_document(null_out, *layout, nullptr, 2, &details)) {
      fail(name, "the write failed");
    }
    null_out.flush();
    stage("write");
  }

  // The parts of the read, one at a time: the text, then the parser's buffers over it.
  std::uint64_t text_heap = 0;
  std::uint64_t text_resident = 0;
  std::uint64_t parser_heap = 0;
  std::uint64_t parser_resident = 0;
  std::uint64_t parser_capacity = 0;
  std::uint64_t index_resident = 0;
  std::uint64_t strings_resident = 0;
  {
    const Measure measure(warm);
    auto read_text = norra_io::read_input_file(path.string());
    if (!read_text) fail(name, read_text.error().message());
    text_heap = measure.live();
    text_resident = measure.sampled_peak();
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    if (parser.iterate(read_text->data(), read_text->size(), read_text->capacity()).get(document) !=
        simdjson::SUCCESS) {
      fail(name, "simdjson cannot parse it");
    }
    index_resident = measure.sampled_peak() - text_resident;
    // Touch what the reader touches: every key and string where it stands, every number read;
    // then, in a second walk, what a reader that copies every key and string unescaped into the
    // parser's string buffer adds.
    std::uint64_t sum = 0;
    bool unescape = false;
    const auto touch = [&](auto& self, simdjson::ondemand::value value) -> void {
      switch (value.type().value()) {
        case simdjson::ondemand::json_type::object:
          for (auto field : value.get_object()) {
            sum += unescape ? field.unescaped_key().value().size()
                            : static_cast<unsigned char>(*field.key().raw());
            self(self, field.value());
          }
          break;
        case simdjson::ondemand::json_type::array:
          for (auto element : value.get_array()) self(self, element.value());
          break;
        case simdjson::ondemand::json_type::number:
          sum += value.get_uint64().value();
          break;
        case simdjson::ondemand::json_type::string:
          sum += unescape ? value.get_string().value().size() : value.raw_json_token().size();
          break;
        default:
          break;
      }
    };
    touch(touch, document.get_value().value());
    if (sum == 0) fail(name, "nothing read");
    parser_heap = measure.live() - text_heap;
    parser_resident = measure.sampled_peak() - text_resident;
    parser_capacity = parser.capacity();
    unescape = true;
    document.rewind();
    touch(touch, document.get_value().value());
    strings_resident = measure.sampled_peak() - text_resident - parser_resident;
  }
  if (!print) return;

  fmt::print("{} ({} heap): {} bytes of JSON, {} bytes of layout records\n", name,
             warm ? "warm" : "cold", text_bytes, record_bytes);
  fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>8} {:>12} {:>8}\n", "after", "heap live",
             "heap peak", "VmHWM rise", "/records", "RSS peak", "/records");
  for (const Stage& s : stages) {
    fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x {:>12} {:>7.2f}x\n", s.name, s.live,
               s.heap_peak, s.resident_peak, ratio(s.resident_peak, record_bytes), s.sampled_peak,
               ratio(s.sampled_peak, record_bytes));
  }
  fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x\n", "text", text_heap, "", text_resident,
             ratio(text_resident, record_bytes));
  fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x  (capacity {} bytes of text)\n",
             "parser over it", parser_heap, "", parser_resident,
             ratio(parser_resident, record_bytes), parser_capacity);
  fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x\n", "  of which its index", "", "",
             index_resident, ratio(index_resident, record_bytes));
  fmt::print("  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x\n", "(strings unescaped)", "", "",
             strings_resident, ratio(strings_resident, record_bytes));
  fmt::print(
      "  {:<20} {:>12} {:>12} {:>12} {:>7.2f}x  (binding vectors: {} bytes by size, {} "
      "by capacity)\n",
      "graph as read", graph_heap, "", "", ratio(graph_heap, record_bytes), vectors.size,
      vectors.capacity);
}

}  // namespace
}  // namespace norra_bench

int main(int argc, char** argv) {
  using namespace norra_bench;
  if (argc > 2) {
    fmt::print(stderr, "usage: {} [GRAPH_FILE]\n", argv[0]);
    return EXIT_FAILURE;
  }
  const std::optional<std::filesystem::path> file =
      argc == 2 ? std::optional<std::filesystem::path>(argv[1]) : std::nullopt;
  const std::pair<std::string_view, ExecutableGraph (*)()> graphs[] = {
      {"1_tile", [] { return tiles_graph(1); }},
      {"64_tiles", [] { return tiles_graph(64); }},
      {"1472_tiles", [] { return full_chip_graph(); }},
      {"1GiB_window", [] { return large_window_graph(); }},
  };
  // Each run in a process of its own, forked before anything large is allocated, so that its
  // heap holds only its graph: a heap that once held a larger run serves large blocks from its
  // free space rather than mapping them, as a fresh process (the tool) does in the cold form.
  // In each, one run on the smallest graph first brings the code of every step into memory, so
  // that no run counts the pages of the program itself.
  for (const bool warm : {true, false}) {
    for (const auto& [name, make] : graphs) {
      if (file && name != graphs[0].first) continue;
      std::fflush(stdout);
      const pid_t child = fork();
      if (child < 0) return EXIT_FAILURE;
      if (child == 0) {
        if (warm) keep_freed_memory();
        run("warm_up", tiles_graph(1), warm, false);
        if (file) {
          run_file(file->filename().string(), *file, std::filesystem::file_size(*file), warm, true);
        } else {
          run(name, make(), warm);
        }
        std::fflush(stdout);
        std::_Exit(EXIT_SUCCESS);
      }
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != EXIT_SUCCESS) {
        return EXIT_FAILURE;
      }
    }
  }
  return EXIT_SUCCESS;
}
