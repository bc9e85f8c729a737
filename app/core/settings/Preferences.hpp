// The application's own defaults: one typed JSON file,
// $XDG_CONFIG_HOME/Tessarune/preferences.json (0600, replaced atomically),
// with registered defaults kept in memory. A Boolean stays a Boolean. A file
// that is not a JSON object, or holds a value of another type than its
// registered default, is kept aside as preferences.json.damaged and the
// values start again from the defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/core/InstallationState.hpp"

namespace tr::app {

class Preferences {
public:
    using LogLine = std::function<void(const std::string&)>;
    static constexpr const char* kFileName = "preferences.json";
    static constexpr const char* kDamagedFileName = "preferences.json.damaged";

    // `directory` is created on the first write; empty: the default place.
    explicit Preferences(std::string directory = {}, LogLine log = {});

    // $XDG_CONFIG_HOME/Tessarune, else ~/.config/Tessarune.
    static std::string defaultDirectory();
    const std::string& directory() const { return directory_; }

    void registerDefaults(const nlohmann::json& defaults);

    bool boolValue(const std::string& key) const;  // false when neither stored nor registered
    // The stored or registered value as it is, of whatever type.
    std::optional<nlohmann::json> object(const std::string& key) const {
        auto v = lookup(key);
        return v ? std::optional(*v) : std::nullopt;
    }
    std::optional<std::string> stringValue(const std::string& key) const;
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);
    void setDouble(const std::string& key, double value);
    void setStringArray(const std::string& key, const std::vector<std::string>& value);
    void remove(const std::string& key);
    // Deletes the file, its folder when empty, and every stored value; from
    // then on changes stay in memory (an uninstall writes nothing more).
    void removePersistentDomain();
    // Once `installation` is gone, changes stay in memory too.
    void setInstallation(const InstallationState* installation) { installation_ = installation; }

private:
    void load();
    void checkTypes();
    void damaged(const std::string& why);
    void save();
    const nlohmann::json* lookup(const std::string& key) const;

    std::string directory_;
    LogLine log_;
    nlohmann::json values_ = nlohmann::json::object();
    nlohmann::json defaults_ = nlohmann::json::object();
    bool removed_ = false;
    const InstallationState* installation_ = nullptr;
};

}  // namespace tr::app
