// SPDX-License-Identifier: BSD-2-Clause
#include "tools/scenario/NearestName.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two neighbours,
// each one edit, case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Words longer than any name are not compared letter by letter: nothing that long is a typo of one.
constexpr size_t kMaxCompared = 64;

}  // namespace

std::optional<std::string> NearestName(std::string_view word, std::span<const std::string_view> names) {
  if (word.empty() || word.size() > kMaxCompared) return std::nullopt;
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  bool tie = false;
  for (std::string_view name : names) {
    const size_t distance = EditDistance(word, name);
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
      tie = false;
    } else if (distance == best_distance && name != *best) {
      tie = true;
    }
  }
  if (!best || tie || best_distance > 2 || 2 * best_distance >= word.size()) return std::nullopt;
  return std::string(*best);
}

std::optional<std::string> NearestName(std::string_view word, std::initializer_list<std::string_view> names) {
  return NearestName(word, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string DidYouMean(std::string_view word, std::span<const std::string_view> names) {
  if (auto nearest = NearestName(word, names)) return fmt::format("; did you mean \"{}\"?", EscapeControls(*nearest));
  return "";
}

std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> names) {
  return DidYouMean(word, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace s3sim::tool
