/*
 * Decides which known client a connecting process is by comparing its executable with a list of
 * installed ones. The list starts with fixed paths under the prefix and may be extended by a
 * configuration file, which is read again each time the list is built. A process matches by device
 * and inode, not by the path or name it reports. The remaining functions convert between kinds,
 * their text and bundle identifiers, and build cache keys and descriptions.
 */
#include "helper/daemon/ClientIdentity.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::daemon {

std::string_view rawValue(ClientKind kind) {
    switch (kind) {
        case ClientKind::gui: return "gui";
        case ClientKind::cli: return "cli";
        case ClientKind::helper: return "helper";
        case ClientKind::finderSync: return "finderSync";
        case ClientKind::unknown: return "unknown";
    }
    return "unknown";
}

// Searches with rawValue, so both directions share one spelling, and case matters. A new kind has
// to be added to this list too, or its text is not recognised.
std::optional<ClientKind> clientKindFromRaw(std::string_view raw) {
    for (auto k : {ClientKind::gui, ClientKind::cli, ClientKind::helper, ClientKind::finderSync, ClientKind::unknown})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

// helper and unknown have no identifier, which also keeps them from being declared in the
// configuration file.
std::optional<std::string> identifierFor(ClientKind kind) {
    switch (kind) {
        case ClientKind::gui: return TessaruneXPC::mainAppBundleID;
        case ClientKind::cli: return TessaruneXPC::cliBundleID;
        case ClientKind::finderSync: return TessaruneXPC::finderSyncBundleID;
        default: return std::nullopt;
    }
}

ClientKind clientClass(const std::optional<std::string>& identifier) {
    if (!identifier) return ClientKind::unknown;
    if (*identifier == TessaruneXPC::mainAppBundleID) return ClientKind::gui;
    if (*identifier == TessaruneXPC::cliBundleID) return ClientKind::cli;
    if (*identifier == TessaruneXPC::finderSyncBundleID) return ClientKind::finderSync;
    return ClientKind::unknown;
}

// Trailing slashes go, so "/opt/x//" becomes "/opt/x" and the paths built from it have single
// separators; a lone "/" stays.
InstalledClients::InstalledClients(std::string prefix) : prefix_(std::move(prefix)) {
    while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
}

std::string InstalledClients::testClientsFile(const std::string& prefix) {
    return prefix + "/etc/tessarune-test-clients.conf";
}

std::vector<InstalledClient> InstalledClients::declared() const {
    std::vector<InstalledClient> out = {
        {ClientKind::gui, TessaruneXPC::mainAppBundleID, prefix_ + "/bin/Tessarune"},
        {ClientKind::cli, TessaruneXPC::cliBundleID, prefix_ + "/bin/trune"},
        {ClientKind::finderSync, TessaruneXPC::finderSyncBundleID, prefix_ + "/libexec/tessarune-findersync"},
    };
    const std::string conf = testClientsFile(prefix_);
    struct stat st {};
    // lstat rejects a symlink in the file's place. A file that is absent or fails a check is
    // ignored, and the fixed clients still stand.
    if (::lstat(conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !isTrustedPath(conf)) return out;
    std::ifstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kindText, path;
        // Each line holds a kind and a path split by blanks, so a path cannot contain any. Blank
        // lines, comments and lines without a path are skipped; kindText[0] is valid because a
        // successful read is not empty.
        if (!(fields >> kindText) || kindText[0] == '#' || !(fields >> path)) continue;
        auto kind = clientKindFromRaw(kindText);
        if (!kind || !identifierFor(*kind)) continue;
        // A relative path counts from the prefix: "build/trune" under "/opt/x" becomes
        // "/opt/x/build/trune".
        if (path[0] != '/') path = prefix_ + "/" + path;
        out.push_back({*kind, *identifierFor(*kind), path});
    }
    return out;
}

std::optional<InstalledClient> InstalledClients::match(const xpc::PeerCredentials& peer) const {
    // Without a known executable, the device and inode to compare with mean nothing.
    if (!peer.executableKnown) return std::nullopt;
    for (auto& client : declared()) {
        struct stat st {};
        if (::lstat(client.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // An inode number is unique only within its device, so both must agree. This also rejects
        // a process still running a file that has since been replaced at the same path.
        if (st.st_dev != peer.executableDevice || st.st_ino != peer.executableInode) continue;
        // Having the right file is not enough: its path must pass too, otherwise the search goes
        // on with the next entry.
        if (!isTrustedPath(client.path)) continue;
        return client;
    }
    return std::nullopt;
}

std::string InstalledClients::designatedRequirement() const {
    std::string text = "root-owned executable of " + prefix_ + " and (";
    bool first = true;
    for (const auto& c : declared()) {
        if (!first) text += "      or ";
        first = false;
        text += "identifier \"" + c.identifier + "\" at \"" + c.path + "\"";
    }
    text += ") in a directory chain that only root can write";
    return text;
}

// A pid can be reused, so the start time tells a later process from an earlier one. The
// executable's device and inode change the key when the same process goes on to run another
// program.
PeerIdentityCache::Key PeerIdentityCache::keyFor(const xpc::PeerCredentials& peer) {
    return Key{peer.pid, peer.startTime, peer.executableDevice, peer.executableInode};
}

std::string peerDescription(const PeerIdentity& identity) {
    const std::string path = identity.path.value_or("?");
    if (identity.identifier) return *identity.identifier + " @ " + path;
    return path;
}

}  // namespace tr::daemon
