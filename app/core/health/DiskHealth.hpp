// A drive's SMART health: smartctl's JSON judged into indicators and one
// level, and the handful of quick facts that the activity card shows. Pure
// computation on values already read.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr::app {

enum class DiskHealthLevel : int { unavailable = 0, healthy = 1, warning = 2, preFail = 3, failed = 4 };
std::optional<DiskHealthLevel> diskHealthLevel(int raw);

enum class DiskHealthSource { smartctl, diskutil, unavailable };

struct DiskHealthIndicator {
    QString id;
    QString title;
    QString value;
    std::optional<QString> rawValue;
    DiskHealthLevel level = DiskHealthLevel::healthy;
    QString explanation;
    bool operator==(const DiskHealthIndicator&) const = default;
};

struct DiskHealthSnapshot {
    QString bsdName;
    std::optional<QString> model;
    std::optional<QString> serialNumber;
    std::optional<QString> firmwareVersion;
    std::optional<QString> protocolName;
    DiskHealthSource source = DiskHealthSource::unavailable;
    DiskHealthLevel level = DiskHealthLevel::unavailable;
    QString summary;
    std::vector<DiskHealthIndicator> indicators;
    QDateTime collectedAt;
    std::optional<QString> detail;
    bool operator==(const DiskHealthSnapshot&) const = default;

    static DiskHealthSnapshot fromSmartctl(const nlohmann::json& object, const QString& bsdName, const QDateTime& collectedAt);
};

// Value readers over loosely typed JSON values. A number that is negative
// (for the unsigned reader), beyond the 64-bit range or not finite gives
// nothing, never an undefined conversion.
std::optional<uint64_t> unsignedValue(const nlohmann::json* value);
std::optional<int64_t> signedValue(const nlohmann::json* value);
std::optional<bool> boolValue(const nlohmann::json* value);
// Each key, then the key with "_0", in the order given.
std::optional<uint64_t> firstUnsigned(const std::vector<std::string>& keys, const nlohmann::json& dictionary);
// The member of an object, or null when it is none.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

QString summaryText(DiskHealthLevel level);
QString criticalWarningText(uint64_t warning);
void appendNVMeIndicators(const nlohmann::json& dictionary, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level);
void appendATAIndicators(const nlohmann::json& object, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level);
void appendTemperature(double celsius, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level);
// n data units of 512,000 bytes, clamped to the largest signed 64-bit count.
int64_t dataUnitBytes(uint64_t units);
QString groupedNumber(int64_t value);

// The card's facts from the same report. Missing members stay absent.
struct VolumeSMARTData {
    std::optional<uint64_t> totalBytesRead;
    std::optional<uint64_t> totalBytesWritten;
    std::optional<double> temperatureC;
    std::optional<int64_t> healthPercent;
    std::optional<int64_t> powerCycles;
    std::optional<int64_t> powerOnHours;
    std::optional<QString> smartStatus;
    bool operator==(const VolumeSMARTData&) const = default;

    // Nothing when the bytes are no JSON object.
    static std::optional<VolumeSMARTData> fromReport(const std::string& bytes);
};

}  // namespace tr::app
