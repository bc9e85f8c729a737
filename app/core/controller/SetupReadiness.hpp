// The state of the setup gate, with the texts that explain it, and the
// helper step's status of the onboarding window.
#pragma once

#include <string>

namespace tr::app {

struct SetupReadiness {
    enum class Kind { healing, helperUnavailable, checking, needsHelperApproval, needsFullDiskAccess, uninstalled, ready };
    Kind kind = Kind::checking;
    std::string text;  // healing: the message; helperUnavailable: the reason; uninstalled: what happened

    static SetupReadiness healing(std::string m) { return {Kind::healing, std::move(m)}; }
    static SetupReadiness helperUnavailable(std::string r) { return {Kind::helperUnavailable, std::move(r)}; }
    static SetupReadiness checking() { return {Kind::checking, {}}; }
    static SetupReadiness needsHelperApproval() { return {Kind::needsHelperApproval, {}}; }
    static SetupReadiness needsFullDiskAccess() { return {Kind::needsFullDiskAccess, {}}; }
    static SetupReadiness ready() { return {Kind::ready, {}}; }
    // Removed by this application's own uninstall, or by hand while it ran.
    static SetupReadiness uninstalled(std::string what) { return {Kind::uninstalled, std::move(what)}; }

    bool is(Kind k) const { return kind == k; }
    std::string title() const;
    std::string detail() const;
    bool operator==(const SetupReadiness&) const = default;
};

struct HelperStepStatus {
    enum class Kind { notInstalled, checking, awaitingApproval, running, failed };
    Kind kind = Kind::checking;
    std::string message;  // failed
    bool operator==(const HelperStepStatus&) const = default;
};

}  // namespace tr::app
