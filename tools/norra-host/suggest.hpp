// The name a user probably meant, for "did you mean --tile?" after an unknown option or command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norra_host {

// The first of `names` that starts with `given`, or else the first at the smallest edit distance
// (insertions, deletions, substitutions) if that distance is small against the name's length:
// at most 2, or a fifth of the longer of the two. Nothing when no name is that close.
[[nodiscard]] std::optional<std::string> nearest_name(std::string_view given,
                                                      std::span<const std::string> names);

}  // namespace norra_host
