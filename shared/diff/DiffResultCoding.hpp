// Encoding and decoding a comparison result as JSON (XPC replies) and as a
// binary property list (artifact files). Decoding never throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/core/Result.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/plist/ByteSink.hpp"

namespace tr {

inline constexpr const char* kDiffResultDecodingDomain = "Tessarune.DiffResult.Decoding";

// Written row by row: no tree of the whole result is built.
std::string encodeDiffResultJSON(const DiffResult& result);
// The same, asking `stop` every few hundred rows: nothing once it says
// true (nobody is left to read the text).
std::optional<std::string> encodeDiffResultJSON(const DiffResult& result, const std::function<bool()>& stop);
// About the length of that text.
size_t approximateDiffResultJSONBytes(const DiffResult& result);
Result<DiffResult> decodeDiffResultJSON(std::string_view text);

// Streams the property list into the sink; the tree entries of `tree`, when
// given, follow those of the result.
Status encodeDiffResultPlist(const DiffResult& result, plist::ByteSink& sink, const DiffTreeSource* tree = nullptr);
Result<DiffResult> decodeDiffResultPlist(std::string_view bytes);

}  // namespace tr
