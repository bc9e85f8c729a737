// The setup assistant's state and rules: the walk of pages (full or
// repair), whether the user may go on, the fill of each step capsule, the
// two ways out, the watches that run while the window or a card is shown
// (the extension probe, the access re-test, the helper's automatic
// enabling) and the automatic-snapshot choices with their writing. GUI
// thread only; the window draws from it and calls its operations.
#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/controller/SetupReadiness.hpp"
#include "app/core/common/Task.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class ExtensionRegistry;
class LoginItemManager;
class ScheduleStore;
class VolumeEndpoint;

// What the assistant reads of and asks from the application. `changed` is
// emitted whenever anything read here may have changed.
class OnboardingHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isRepairWalk() const = 0;
    virtual bool helperOnline() const = 0;
    virtual bool hasFullDiskAccess() const = 0;
    virtual bool canFinish() const = 0;
    virtual bool isSetupReady() const = 0;
    virtual HelperStepStatus helperStatus() const = 0;
    virtual std::optional<std::string> autoEnableActivity() const = 0;
    virtual std::optional<std::string> autoEnableError() const = 0;
    virtual std::vector<volumes::APFSVolume> volumes() const = 0;
    // The mount point of the file system that holds the user's home.
    virtual std::optional<std::string> homeMount() const = 0;

    virtual void markCompleted() = 0;
    virtual void setPresentedManually(bool v) = 0;
    virtual void close() = 0;  // the window goes
    virtual void quit() = 0;   // the whole application ends
    virtual void restartAutoRefresh() = 0;
    virtual void registerHelper() = 0;
    // Runs until the helper is online or `task` is cancelled.
    virtual void autoEnableHelper(std::shared_ptr<Task> task) = 0;
    // Probes access, publishes it, records completion when setup is ready.
    virtual void recheckAccess() = 0;

signals:
    void changed();
};

enum class OnboardingPageKind { welcome, helper, fullDiskAccess, finder, allSet };

struct OnboardingPage {
    const char* symbol;
    const char* title;
    const char* subtitle;
};

// How a step capsule is filled.
enum class StepFill { passed, current, aheadDone, ahead };

class OnboardingModel : public QObject {
    Q_OBJECT
public:
    static constexpr runtime::Duration kExtensionProbeSpacing = std::chrono::seconds(2);
    static constexpr runtime::Duration kAccessRetest = std::chrono::milliseconds(1500);
    static constexpr int64_t kLowSpaceFloorBytes = 5'000'000'000;

    struct Services {
        OnboardingHost& host;
        LoginItemManager& loginItem;
        ScheduleStore& schedules;
        VolumeEndpoint& helper;  // the stored schedules
        ExtensionRegistry& extensions;
        runtime::Clock& clock;
        Offloader& probes;  // where the extension probe blocks
        std::function<void()> openLoginItems;
        std::function<void()> openFullDiskAccess;  // empty: nothing to open
        std::function<void()> openExtensionSettings;  // empty: nothing to open
        std::function<void()> askNotificationPermission;
    };

    explicit OnboardingModel(Services services, QObject* parent = nullptr);
    ~OnboardingModel() override;

    OnboardingHost& host() const { return s_.host; }
    LoginItemManager& loginItem() const { return s_.loginItem; }

    // ---- Walk ----
    std::vector<OnboardingPageKind> pages() const;
    static OnboardingPage page(OnboardingPageKind kind, bool repair);
    int step() const { return step_; }
    OnboardingPageKind currentPage() const;
    int currentIndex() const;  // step clamped to the list
    bool isLastPage() const;
    bool canProceed() const;
    StepFill stepFill(int index) const;
    bool canGoBack() const { return step_ >= 1; }
    void back();
    void next();
    // The left button's text follows this: "Close" or "Quit Tessarune".
    bool canFinish() const { return s_.host.canFinish(); }
    void closeOrQuit();
    // Done on the last page of the full walk: writes the choices, then closes.
    void finish();
    // Done on the last page of the repair walk.
    void dismiss();
    bool applying() const { return applying_; }

    // ---- While the window is shown ----
    void windowShown();
    void windowHidden();
    std::optional<bool> extensionState() const { return extensionState_; }
    bool isWatchingExtension() const { return extensionWatch_ != nullptr; }

    // ---- Helper card ----
    void helperCardShown();
    void helperCardHidden();
    void setLoginItemEnabled(bool enabled);  // the user flipped the switch
    void tryAgain();
    void openLoginItems();

    // ---- Access card ----
    void accessCardShown();
    void accessCardHidden();
    void recheckAccess();
    void openFullDiskAccess();
    // False where the system has no settings page to open (Linux).
    bool canOpenFullDiskAccess() const { return bool(s_.openFullDiskAccess); }
    bool canOpenExtensionSettings() const { return bool(s_.openExtensionSettings); }
    bool isWatchingAccess() const { return accessWatch_ != nullptr; }

    // ---- Extension card ----
    void openExtensionSettings();

    // ---- Automatic snapshots ----
    static bool isEligible(const volumes::APFSVolume& volume);
    static std::vector<volumes::APFSVolume> eligibleVolumes(const std::vector<volumes::APFSVolume>& list);
    // The volume that holds the user's data: internal, and the one at the
    // home's mount point, else the one at "/".
    static bool isMacDataVolume(const volumes::APFSVolume& volume, const std::vector<volumes::APFSVolume>& list,
                                const std::optional<std::string>& homeMount);
    bool isMacDataVolume(const volumes::APFSVolume& volume) const;
    bool choice(const volumes::APFSVolume& volume) const;
    void setChoice(const std::string& volumeID, bool on);
    const std::map<std::string, bool>& choices() const { return choices_; }
    void featuresPageShown();
    // Why the stored schedules could not be read; while set, Done leaves
    // every volume the user did not switch as it is.
    const std::optional<std::string>& storedSchedulesError() const { return storedSchedulesError_; }
    static std::string unreadableSchedulesText(const std::string& error);
    // The policy written for a volume: `stored` with the choice, every count
    // present and in range, the free-space floor at least 5 GB.
    static SchedulePolicy appliedPolicy(SchedulePolicy stored, bool enabled);
    void applyAutoSnapshotChoices(std::function<void()> done);

signals:
    void stepChanged();
    void applyingChanged();
    void extensionStateChanged();
    void choicesChanged();
    // Anything the window draws from the host.
    void hostChanged();

private:
    void setStep(int s);
    void setApplying(bool v);
    void extensionPass(std::shared_ptr<Task> task);
    void accessPass(std::shared_ptr<Task> task);
    void loadStoredSchedules();
    void seedChoices();
    void applyNext(std::shared_ptr<std::vector<volumes::APFSVolume>> list, size_t index, std::function<void()> done);

    Services s_;
    int step_ = 0;
    std::optional<bool> extensionState_;
    std::map<std::string, bool> choices_;
    std::set<std::string> chosenByUser_;
    // Whether automatic snapshots are on, per lower-cased volume UUID, for
    // the volumes whose schedule is stored; none until the helper answered.
    std::optional<std::map<std::string, bool>> storedEnabled_;
    std::optional<std::string> storedSchedulesError_;
    bool applying_ = false;
    std::shared_ptr<Task> extensionWatch_;
    std::shared_ptr<Task> accessWatch_;
    std::shared_ptr<Task> autoEnable_;
};

}  // namespace tr::app
