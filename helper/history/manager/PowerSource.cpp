// Whether the machine runs on mains power, from the power supplies the
// kernel lists. A battery that powers a device (a wireless mouse, scope
// "Device") says nothing about the machine; an unreadable tree counts as AC
// so that a machine we cannot read is never kept from indexing.
#include <dirent.h>

#include <fstream>
#include <memory>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history {

namespace {

std::optional<std::string> readAttribute(const std::string& supply, const char* name) {
    std::ifstream in(supply + "/" + name);
    std::string value;
    if (!in || !std::getline(in, value)) return std::nullopt;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

}  // namespace

bool SnapshotHistoryManager::isOnACPower() {
    const std::string root = paths::powerSupplyDirectory();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) return true;
    bool systemBattery = false;
    bool externalOnline = false;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string supply = root + "/" + name;
        auto type = readAttribute(supply, "type");
        if (!type) continue;
        if (*type == "Battery") {
            if (readAttribute(supply, "scope").value_or("") != "Device") systemBattery = true;
        } else if (readAttribute(supply, "online").value_or("0") == "1") {
            externalOnline = true;
        }
    }
    return !systemBattery || externalOnline;
}

}  // namespace tr::history
