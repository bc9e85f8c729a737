/*
 * Carries the Disk Health window's request as JSON and runs the load that fills its snapshot. load
 * resolves the volume to a whole disk, asks the endpoint for that disk's report, and in the
 * callback either has DiskHealthSnapshot::fromSmartctl judge it or falls back to
 * unreadableSnapshot. isLoading_ admits one load at a time, and changed() fires when a load starts
 * and again when it ends.
 */
#include "app/core/health/DiskHealthWindowModel.hpp"

#include <QPointer>

#include "shared/core/Json.hpp"
#include "shared/protocol/HelperProtocol.hpp"

namespace tr::app {

namespace {

using RequestJSON = nlohmann::json;

QDateTime dateTime(runtime::WallTime t) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::optional<QString> qtext(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return QString::fromStdString(*s);
}

}  // namespace

// Absent optional fields are left out instead of written as null; decode accepts both forms.
std::string DiskHealthRequest::encode() const {
    RequestJSON j{{"volumeID", volumeID}, {"volumeName", volumeName}, {"bsdName", bsdName}, {"isInternal", isInternal}};
    if (mountPath) j["mountPath"] = *mountPath;
    if (deviceName) j["deviceName"] = *deviceName;
    if (connectionBus) j["connectionBus"] = *connectionBus;
    return j.dump();
}

std::optional<DiskHealthRequest> DiskHealthRequest::decode(const std::string& text) {
    const RequestJSON j = tr::json::parseBounded(text);
    if (!j.is_object()) return std::nullopt;
    const auto required = [&](const char* key) -> const RequestJSON* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    // Returns whether the field is acceptable, not whether it was found. Missing or null leaves
    // `out` empty and passes; a wrong type, such as a number for mountPath, makes decode refuse
    // the whole request.
    const auto optional = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    DiskHealthRequest r;
    auto id = required("volumeID"), name = required("volumeName"), bsd = required("bsdName");
    auto internal = j.find("isInternal");
    if (!id || !name || !bsd || internal == j.end() || !internal->is_boolean()) return std::nullopt;
    r.volumeID = id->get<std::string>();
    r.volumeName = name->get<std::string>();
    r.bsdName = bsd->get<std::string>();
    r.isInternal = internal->get<bool>();
    if (!optional("mountPath", r.mountPath) || !optional("deviceName", r.deviceName) ||
        !optional("connectionBus", r.connectionBus))
        return std::nullopt;
    return r;
}

// With no report to draw on, model and protocol come from what the request already knew about the
// device. The indicator list stays empty.
DiskHealthSnapshot unreadableSnapshot(const DiskHealthRequest& request, const QString& disk, const QDateTime& at) {
    DiskHealthSnapshot s;
    s.bsdName = disk;
    s.model = qtext(request.deviceName);
    s.protocolName = qtext(request.connectionBus);
    s.source = DiskHealthSource::unavailable;
    s.level = DiskHealthLevel::unavailable;
    s.summary = "Tessarune could not read SMART data for this drive.";
    s.collectedAt = at;
    s.detail = "The drive, enclosure, or current permissions may not expose SMART data.";
    return s;
}

// The endpoint and the clock are held by reference, so both must outlive the model.
DiskHealthWindowModel::DiskHealthWindowModel(DiskHealthRequest request, SmartReportEndpoint& endpoint,
                                             runtime::Clock& clock, DiskResolver resolve, QObject* parent)
    : QObject(parent), request_(std::move(request)), endpoint_(endpoint), clock_(clock), resolve_(std::move(resolve)) {}

void DiskHealthWindowModel::load(std::shared_ptr<Task> caller) {
    if (isLoading_) return;
    // Set before the signal, so a slot that calls load again from changed() is turned away.
    isLoading_ = true;
    emit changed();
    auto stores = resolve_(request_.bsdName);
    // With no disk resolved the name is empty, and the endpoint is still asked; its answer decides
    // what is shown.
    const std::string disk = stores.empty() ? std::string() : stores.front();
    // Becomes null when the model is destroyed, so an answer arriving after the window has closed
    // is dropped without touching freed memory.
    QPointer<DiskHealthWindowModel> guard(this);
    endpoint_.smartReport(disk, [guard, caller, disk](Result<std::string> report) {
        if (!guard) return;
        auto& self = *guard;
        if (!caller || !caller->isCancelled()) {
            const QDateTime at = dateTime(self.clock_.now());
            const QString name = QString::fromStdString(disk);
            // A failed call leaves a null value, which is no object, so it takes the same path as
            // a report that does not parse into one.
            const nlohmann::json object = report.ok() ? tr::json::parseBounded(*report) : nlohmann::json();
            if (object.is_object()) {
                self.snapshot_ = DiskHealthSnapshot::fromSmartctl(object, name, at);
            } else {
                // Starts from the generic text and replaces detail only for a non-empty error from
                // smartctl's message domain. Errors of other domains keep the generic wording.
                self.snapshot_ = unreadableSnapshot(self.request_, name, at);
                // smartctl's own reason, a bridge's for one, says more than ours.
                if (!report.ok() && report.error().underlying &&
                    report.error().underlying->domain == protocol::kSmartctlMessagesDomain &&
                    !report.error().underlying->description.empty())
                    self.snapshot_->detail = QString::fromStdString(report.error().underlying->description);
            }
        }
        // Runs for a cancelled caller too; otherwise isLoading_ would stay set and later loads
        // would be dropped.
        self.isLoading_ = false;
        emit self.changed();
    });
}

}  // namespace tr::app
