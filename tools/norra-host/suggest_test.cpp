#include "tools/norra-host/suggest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norra_host {
namespace {

TEST(NearestName, TyposPrefixesAndStrangers) {
  const std::vector<std::string> options = {"--help", "--tile", "--tile-address", "--host-offset",
                                            "--bytes"};
  const std::vector<std::string> commands = {"layout",  "verify", "plan",
                                             "program", "decode", "help"};
  struct Case {
    const char* given;
    const std::vector<std::string>* names;
    std::optional<std::string> expected;
  } cases[] = {
      {"--tyle", &options, "--tile"},                 // one substitution
      {"--til", &options, "--tile"},                  // a prefix: the first name it starts
      {"--tile-adress", &options, "--tile-address"},  // one deletion in a long name
      {"--host-ofset", &options, "--host-offset"},
      {"--byte", &options, "--bytes"},
      {"lay", &commands, "layout"},
      {"verfy", &commands, "verify"},
      {"programs", &commands, "program"},  // one insertion
      {"prgram", &commands, "program"},
      {"decod", &commands, "decode"},
      {"--json", &options, std::nullopt},  // nothing close: no guess
      {"--tile-adres", &options, "--tile-address"},
      {"--packet-address", &options, std::nullopt},  // shares a suffix, not a typo
      {"frobnicate", &commands, std::nullopt},
      {"", &commands, std::nullopt},
      {"x", &commands, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_name(c.given, *c.names), c.expected) << c.given;
  }
}

}  // namespace
}  // namespace norra_host
