/*
 * Picks the closest known name in two passes: a prefix match wins outright, and edit distances are
 * compared only when there is none. Both passes keep the caller's order, so the earlier name wins
 * a tie.
 */
#include "tools/norra-host/suggest.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace norra_host {

namespace {

// Edit distance with one row of the table: O(|a| |b|) time, O(|b|) memory. Names are short.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which row[j - 1] has already lost to the current
    // row.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view given,
                                        std::span<const std::string> names) {
  // Every string starts with the empty one, so without this the first name would be returned.
  if (given.empty()) return std::nullopt;
  for (const std::string& name : names) {
    if (name.starts_with(given)) return name;
  }
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(given, name);
    // The division rounds down: 14 characters still allow 2 edits, 15 allow 3.
    const std::size_t allowed = std::max<std::size_t>(2, std::max(given.size(), name.size()) / 5);
    if (distance <= allowed && (best == nullptr || distance < best_distance)) {
      best = &name;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace norra_host
