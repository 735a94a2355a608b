#include "tools/norra-host/layout_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "norra/exchange/limits.hpp"

namespace norra_host {
namespace {

namespace nr = norra_runtime;
namespace nx = norra_exchange;

// The rows of the histogram headed `heading` in a statistics text.
std::vector<std::string> histogram_rows(const std::string& text, const std::string& heading) {
  std::istringstream lines(text.substr(text.find(heading)));
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the column titles
  std::vector<std::string> rows;
  while (std::getline(lines, line) && !line.empty()) rows.push_back(line);
  return rows;
}

// A direction with every packet size: neighbouring sizes of one class are grouped into at most
// MAX_HISTOGRAM_ROWS rows, Short apart from Long, and every packet is still counted once.
TEST(StatisticsText, AHistogramOfManySizesIsGroupedAndConservesThePackets) {
  nr::LayoutStatistics statistics;
  std::uint64_t packets = 0;
  for (std::uint32_t bytes = 4; bytes <= nx::LONG_PACKET_MAX_BYTES; bytes += 4) {
    if (bytes > nx::SHORT_PACKET_MAX_BYTES && bytes % 64 != 0) continue;
    const auto size_class =
        bytes <= nx::SHORT_PACKET_MAX_BYTES ? nx::HostPacketSize::Short : nx::HostPacketSize::Long;
    statistics.link.to_tile_sizes.push_back({bytes, size_class, bytes});
    packets += bytes;
  }
  statistics.link.to_tile.packets = packets;
  ASSERT_GT(statistics.link.to_tile_sizes.size(), MAX_HISTOGRAM_ROWS);
  std::string text;
  write_statistics(statistics, "many sizes", [&](std::string_view piece) { text += piece; });
  const std::vector<std::string> rows = histogram_rows(text, "packet sizes, to tile");
  ASSERT_LE(rows.size(), MAX_HISTOGRAM_ROWS);
  std::uint64_t counted = 0;
  bool long_seen = false;
  for (const std::string& row : rows) {
    std::istringstream fields(row);
    std::string sizes;
    std::string size_class;
    std::uint64_t count = 0;
    fields >> sizes >> size_class >> count;
    counted += count;
    // Short rows first, then Long ones; no row mixes them.
    if (size_class == "long") long_seen = true;
    EXPECT_FALSE(long_seen && size_class == "short") << row;
  }
  EXPECT_EQ(counted, packets);
  EXPECT_TRUE(long_seen);
}

// Few sizes are shown one by one.
TEST(StatisticsText, AFewSizesAreShownExactly) {
  nr::LayoutStatistics statistics;
  statistics.link.to_host_sizes = {{48, nx::HostPacketSize::Short, 1},
                                   {256, nx::HostPacketSize::Long, 7}};
  statistics.link.to_host.packets = 8;
  std::string text;
  write_statistics(statistics, "few", [&](std::string_view piece) { text += piece; });
  const std::vector<std::string> rows = histogram_rows(text, "packet sizes, to host");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0], "     48  short        1  12.5%  #####");
  EXPECT_EQ(rows[1], "    256  long         7  87.5%  ########################################");
}

}  // namespace
}  // namespace norra_host
