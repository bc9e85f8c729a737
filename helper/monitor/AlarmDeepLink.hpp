// The link a mass-change notice opens: "tessarune://alarm?volume=<UUID>&
// snapshot=<name>&root=<root>". Every byte of a query value outside the
// unreserved characters of RFC 3986 is percent-encoded, so a root such as
// "/srv/R&D=2 +x" comes back whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr::monitor {

std::string percentEncodeQueryValue(std::string_view value);
// A missing volume is an item without a value ("volume&...").
std::string alarmDeepLink(const std::optional<std::string>& volumeUUID, const std::string& snapshot,
                          const std::string& root);
// The query items of a link, decoded; nothing when it is malformed.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> decodeQuery(std::string_view link);

}  // namespace tr::monitor
