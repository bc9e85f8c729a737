// A bench option that names several sizes: "4,20" reads as 4 and 20, ""
// as none.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tr::bench {

inline std::vector<int> listOf(const std::string& value) {
    std::vector<int> list;
    std::stringstream in(value);
    for (std::string n; std::getline(in, n, ',');)
        if (!n.empty()) list.push_back(std::stoi(n));
    return list;
}

}  // namespace tr::bench
