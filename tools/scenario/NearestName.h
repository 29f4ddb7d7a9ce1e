// SPDX-License-Identifier: BSD-2-Clause
// "Did you mean ...": the known name closest to a mistyped one (a key, a step, a command word, a
// subcommand or an option), for the messages that refuse it.
#ifndef SATA_S3_TOOLS_NEAREST_NAME_H_
#define SATA_S3_TOOLS_NEAREST_NAME_H_

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace s3sim::tool {

// The name in `names` closest to `word` by edits (a letter added, dropped, changed, or two neighbours
// swapped; letter case not counted), when it is close enough to be the one meant: at most two edits, and
// fewer than half the word's letters. Nullopt when none is, or when two are equally close.
std::optional<std::string> NearestName(std::string_view word, std::span<const std::string_view> names);
std::optional<std::string> NearestName(std::string_view word, std::initializer_list<std::string_view> names);

// "; did you mean \"devices\"?" for the closest name, or "" when there is none.
std::string DidYouMean(std::string_view word, std::span<const std::string_view> names);
std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> names);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_NEAREST_NAME_H_
