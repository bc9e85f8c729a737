// Which processes may talk to the helper: only the client executables of the
// helper's own installation, each with its client class. A file counts only
// when root owns it and every folder above it, and nobody else can write
// any of them, so no other account can swap what a path names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/xpc/PeerCredentials.hpp"
#include "shared/core/TrustedPath.hpp"

namespace tr::daemon {

// The client classes of the audit records; `helper` is never a peer's.
enum class ClientKind { gui, cli, helper, finderSync, unknown };
std::string_view rawValue(ClientKind kind);
std::optional<ClientKind> clientKindFromRaw(std::string_view raw);

// The identifier of each class, as the clients and the log name them.
std::optional<std::string> identifierFor(ClientKind kind);
// The class of an identifier; whole-string, case-sensitive comparison.
ClientKind clientClass(const std::optional<std::string>& identifier);

using tr::isTrustedPath;

struct InstalledClient {
    ClientKind kind = ClientKind::unknown;
    std::string identifier;
    std::string path;
};

// The installed clients of one installation prefix: bin/Tessarune (gui),
// bin/trune (cli), libexec/tessarune-findersync (finderSync), and those that
// a test installation names in <prefix>/etc/tessarune-test-clients.conf
// ("<class> <path>" per line, the path absolute or relative to the prefix).
// The configuration file counts only when it is itself trusted.
class InstalledClients {
public:
    explicit InstalledClients(std::string prefix);

    const std::string& prefix() const { return prefix_; }
    static std::string testClientsFile(const std::string& prefix);

    // Every client the installation names, whether or not it exists now.
    std::vector<InstalledClient> declared() const;
    // The client whose file is the one the peer runs, checked now.
    std::optional<InstalledClient> match(const xpc::PeerCredentials& peer) const;
    // The requirement text logged at start-up: the list of accepted clients.
    std::string designatedRequirement() const;

private:
    std::string prefix_;
};

struct PeerIdentity {
    std::optional<std::string> identifier;
    std::optional<std::string> path;   // the executable the peer runs
    bool satisfiesRequirement = false;
};

// Resolved identities of live peers for a short time, so a client that opens
// several connections pays for one check. Keyed by process and executable,
// so neither a reused pid nor an exec gets a stale answer.
class PeerIdentityCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLifetime = std::chrono::seconds(300);
    static constexpr size_t kCapacity = 64;

    struct Key {
        pid_t pid = 0;
        uint64_t startTime = 0;
        dev_t device = 0;
        ino_t inode = 0;
        auto operator<=>(const Key&) const = default;
    };
    static Key keyFor(const xpc::PeerCredentials& peer);

    template <class Resolve>
    PeerIdentity identity(const Key& key, Resolve&& resolve, Clock::time_point now = Clock::now()) {
        {
            std::lock_guard lock(lock_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (now - it->second.second >= kLifetime) it = entries_.erase(it);
                else ++it;
            }
            if (auto it = entries_.find(key); it != entries_.end()) return it->second.first;
        }
        PeerIdentity resolved = resolve();
        std::lock_guard lock(lock_);
        if (entries_.size() >= kCapacity) entries_.clear();
        entries_[key] = {resolved, now};
        return resolved;
    }
    size_t size() const {
        std::lock_guard lock(lock_);
        return entries_.size();
    }

private:
    mutable std::mutex lock_;
    std::map<Key, std::pair<PeerIdentity, Clock::time_point>> entries_;
};

// The log's view of a peer: "<identifier> @ <path>", the path alone, or "?".
std::string peerDescription(const PeerIdentity& identity);

}  // namespace tr::daemon
