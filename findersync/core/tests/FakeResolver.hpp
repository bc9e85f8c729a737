// A file system made of a link table and a mount list, so item resolution
// is tested without mounting anything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "findersync/core/ItemContext.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::findersync::testing {

struct FakeFileSystem {
    std::map<std::string, std::string> links;  // exact path → target
    std::vector<std::string> mounts = {"/"};

    PathResolver resolver() const {
        return {
            [this](const std::string& path) -> std::optional<std::string> {
                if (path.empty() || path[0] != '/' || path.find("missing") != std::string::npos) return std::nullopt;
                auto it = links.find(path);
                return it == links.end() ? path : it->second;
            },
            [this](const std::string& path) -> std::optional<std::string> {
                std::string best;
                for (const auto& m : mounts)
                    if ((m == "/" || isAtOrBelow(path, m)) && m.size() >= best.size()) best = m;
                if (best.empty()) return std::nullopt;
                return best;
            },
        };
    }
};

inline FinderSyncRoot makeRoot(std::string mount, std::string uuid, bool systemData = false) {
    return {mount, uuid, "Volume " + uuid, systemData, {}};
}

}  // namespace tr::findersync::testing
