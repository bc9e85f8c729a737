/*
 * Judges a drive's smartctl JSON into a list of indicators, one overall level and a summary, and
 * separately pulls a few facts from the same kind of report. DiskHealthSnapshot::fromSmartctl
 * sends the NVMe log and the ATA table through their own append functions, then fills gaps from
 * top-level members. Those functions share a list and a running level, both passed by reference,
 * and the level can only rise. Lookups chain through member and the typed readers, which turn a
 * missing member or an unsuitable type into an absent value, so a partial report yields fewer
 * indicators instead of an error.
 */
#include "app/core/health/DiskHealth.hpp"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/core/ByteCount.hpp"
#include "shared/core/Json.hpp"

namespace tr::app {

namespace {

using SmartJSON = nlohmann::json;

// Both powers of two are exact as doubles, while the largest 64-bit integers are not and would
// round up to them. The range checks therefore refuse values at or above these bounds before
// casting, since an out-of-range cast from double to integer is undefined.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

// Accepts a whole string of ASCII digits after an optional sign. Empty text, a lone sign, spaces,
// a fraction or more than 20 digits (leading zeros included) give nothing; the largest uint64_t
// has 20 digits. `negative` may be set even when parsing fails, so read it only with a returned
// value.
std::optional<uint64_t> decimal(std::string text, bool allowMinus, bool& negative) {
    negative = false;
    if (!text.empty() && (text[0] == '+' || (allowMinus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.erase(0, 1);
    }
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic wraps silently. With value
        // 1844674407370955161, a digit of 5 gives that same number as the limit and passes,
        // reaching the exact maximum 18446744073709551615; a digit of 6 lowers the limit by one
        // and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<QString> text(const SmartJSON* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

bool hasIndicator(const std::vector<DiskHealthIndicator>& list, const QString& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.id == id; });
}

// Adding through here keeps `level` at the worst level seen so far. std::max relies on the numeric
// order of DiskHealthLevel, so a new level has to be numbered by severity. The level is read
// before the indicator is moved into the list.
void append(std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level, DiskHealthIndicator indicator) {
    level = std::max(level, indicator.level);
    list.push_back(std::move(indicator));
}

DiskHealthIndicator smartStatusIndicator(bool good, const QString& value) {
    return {"smart-status", "SMART status", value, std::nullopt,
            good ? DiskHealthLevel::healthy : DiskHealthLevel::failed,
            good ? "The drive's built-in SMART check has not crossed a failure threshold."
                 : "The drive reports that a built-in SMART failure threshold was crossed. Back up immediately."};
}

QString fmtTemperature(double celsius) { return QString::asprintf("%.0f °C", celsius); }

}  // namespace

// Checks the range before the cast, so a stray integer such as 7 gives nothing instead of an enum
// value without a name. The bounds must follow the enum if it grows.
std::optional<DiskHealthLevel> diskHealthLevel(int raw) {
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<DiskHealthLevel>(raw);
}

// The pointer refers into `object` and is good only while that JSON lives unchanged. A non-object
// gives null, so callers can look up nested members without checking the parent's type first. A
// member holding JSON null still gives a non-null pointer.
const SmartJSON* member(const SmartJSON& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> unsignedValue(const SmartJSON* value) {
    if (!value) return std::nullopt;
    // This test has to come before the integer one: is_number_integer() is also true for unsigned
    // numbers, and a value above the int64_t maximum would read as negative there and be dropped.
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<uint64_t>(v);
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // The fraction is cut toward zero, so 3.9 gives 3. Anything strictly between -1 and 0 also
        // truncates to 0 and is accepted, which is why the lower bound is -1.
        if (!std::isfinite(d) || d <= -1.0 || d >= kTwo64) return std::nullopt;
        return d < 0 ? 0 : static_cast<uint64_t>(d);
    }
    if (value->is_string()) {
        bool negative = false;
        return decimal(value->get<std::string>(), false, negative);
    }
    return std::nullopt;
}

std::optional<int64_t> signedValue(const SmartJSON* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto v = value->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) {
        // Truncation turns -2.7 into -2. NaN and infinity pass through trunc unchanged and are
        // caught by the finiteness test. The lower bound is inclusive because -2^63 is itself a
        // valid int64_t.
        const double d = std::trunc(value->get<double>());
        if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (value->is_string()) {
        bool negative = false;
        auto magnitude = decimal(value->get<std::string>(), true, negative);
        if (!magnitude) return std::nullopt;
        // A negative number may have a magnitude one larger than a positive one:
        // "-9223372036854775808" is accepted, while the same digits without the minus are refused.
        const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
        if (*magnitude > limit) return std::nullopt;
        // The smallest int64_t is returned directly, because its magnitude does not fit in int64_t
        // and so cannot be cast and then negated.
        if (negative) return *magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*magnitude);
        return static_cast<int64_t>(*magnitude);
    }
    return std::nullopt;
}

// Nonzero numbers count as true, so 1 reads the same as true. Text gives nothing, even "true".
std::optional<bool> boolValue(const SmartJSON* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<int64_t>() != 0;
    if (value->is_number_unsigned()) return value->get<uint64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0;
    return std::nullopt;
}

// A key that is present but unreadable does not end the search; the next spelling still gets its
// chance.
std::optional<uint64_t> firstUnsigned(const std::vector<std::string>& keys, const SmartJSON& dictionary) {
    for (const auto& key : keys) {
        if (auto v = unsignedValue(member(dictionary, key.c_str()))) return v;
        if (auto v = unsignedValue(member(dictionary, (key + "_0").c_str()))) return v;
    }
    return std::nullopt;
}

int64_t dataUnitBytes(uint64_t units) {
    constexpr uint64_t kUnit = 512000;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Comparing by division avoids forming a product that could wrap. The largest count converted
    // exactly is 18014398509481 units; one more returns the clamp.
    if (units > kMax / kUnit) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(units * kUnit);
}

QString groupedNumber(int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)); }

// fromSmartctl calls this only when it has indicators, and its level then starts at healthy, so
// unavailable does not arrive from there. The return after the switch covers values outside the
// enum.
QString summaryText(DiskHealthLevel level) {
    switch (level) {
    case DiskHealthLevel::healthy:
    case DiskHealthLevel::unavailable:
        return "No SMART health issues were detected. Keep a current backup.";
    case DiskHealthLevel::warning:
        return "One or more indicators need attention. Review the details and keep a current backup.";
    case DiskHealthLevel::preFail:
        return "A pre-failure threshold or media-error indicator was detected. Back up now and plan replacement.";
    case DiskHealthLevel::failed:
        return "The drive reports a critical or failed SMART condition. Back up immediately and replace it.";
    }
    return {};
}

// Bit n selects phrase n, so the array order carries meaning. A warning of 5 has bits 0 and 2 set
// and names the spare and the reliability phrases. Higher bits have no phrase: 0x20 alone reads as
// a vendor-defined condition, but beside a named bit it goes unmentioned. Zero would also read as
// vendor-defined, so call this for nonzero warnings.
QString criticalWarningText(uint64_t warning) {
    static const char* phrases[] = {"available spare is below threshold", "temperature is outside the safe range",
                                    "device reliability is degraded", "media is read-only",
                                    "volatile-memory backup failed"};
    QStringList named;
    for (int bit = 0; bit < 5; ++bit)
        if (warning & (1ull << bit)) named << phrases[bit];
    return "NVMe critical warning: " + (named.isEmpty() ? QString("vendor-defined condition") : named.join(", ")) +
           ". Back up immediately.";
}

// The level is judged on the unrounded value while the text is rounded: 69.6 shows as 70 °C yet
// stays healthy. Heat goes no higher than preFail, so it cannot mark a drive as failed by itself.
void appendTemperature(double t, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level) {
    const auto l = t >= 80 ? DiskHealthLevel::preFail : t >= 70 ? DiskHealthLevel::warning : DiskHealthLevel::healthy;
    append(list, level,
           {"temperature", "Temperature", fmtTemperature(t), std::nullopt, l,
            l == DiskHealthLevel::healthy ? "Current drive temperature. Manufacturer operating limits vary by model."
                                          : "The drive is unusually hot. Reduce load and check cooling and airflow."});
}

void appendNVMeIndicators(const SmartJSON& d, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level) {
    using L = DiskHealthLevel;
    // A nonzero warning counts as failed whichever bit is set. The value is shown in hex, padded
    // to two digits, and the raw value in decimal: 4 gives "0x04" and "4".
    if (auto w = firstUnsigned({"critical_warning", "CRITICAL_WARNING"}, d)) {
        const bool set = *w != 0;
        append(list, level,
               {"critical-warning", "Critical warning",
                set ? QString::asprintf("0x%02llX", static_cast<unsigned long long>(*w)) : QString("None"),
                QString::number(*w), set ? L::failed : L::healthy,
                set ? criticalWarningText(*w)
                    : "The NVMe controller reports no critical reliability, spare, temperature, or read-only condition."});
    }
    if (auto u = firstUnsigned({"percentage_used", "PERCENTAGE_USED"}, d)) {
        // The reported use may exceed 100, and the unsigned subtraction would then wrap to a huge
        // number. At 130 the indicator shows 0% remaining, "130% used" and preFail; at 85 it shows
        // 15% and a warning.
        const uint64_t remaining = *u > 100 ? 0 : 100 - *u;
        const auto l = *u >= 100 ? L::preFail : *u >= 80 ? L::warning : L::healthy;
        append(list, level,
               {"ssd-life", "Estimated SSD life remaining", QString::number(remaining) + "%",
                QString::number(*u) + "% used", l,
                *u >= 100 ? "The controller's rated endurance has been consumed. Back up and plan replacement."
                          : "Controller-reported endurance consumption; it is not a failure-date prediction."});
    }
    if (auto s = firstUnsigned({"available_spare", "AVAILABLE_SPARE"}, d)) {
        auto t = firstUnsigned({"available_spare_threshold", "AVAILABLE_SPARE_THRESHOLD"}, d);
        // The drive's own threshold is tried first, and equality counts as reached: spare 10 with
        // threshold 10 is preFail. Otherwise 10% is the cut-off, so spare 8 with threshold 5, or
        // with no threshold reported, is a warning.
        const auto l = (t && *s <= *t) ? L::preFail : *s > 10 ? L::healthy : L::warning;
        append(list, level,
               {"available-spare", "Available spare", QString::number(*s) + "%",
                t ? std::optional<QString>("threshold " + QString::number(*t) + "%") : std::nullopt, l,
                l == L::preFail ? "Available replacement flash blocks are at or below the controller threshold."
                                : "Reserve flash capacity available to replace worn or defective blocks."});
    }
    // Readings above 200 are taken as kelvin and converted: 310 becomes 36.85 and shows as 37 °C.
    // A reading of exactly 200 stays Celsius.
    if (auto k = firstUnsigned({"temperature", "TEMPERATURE"}, d))
        appendTemperature(*k <= 200 ? static_cast<double>(*k) : static_cast<double>(*k) - 273.15, list, level);
    // A single recorded error is enough for preFail. The count is capped at the int64_t maximum
    // because groupedNumber takes a signed value, and a larger count would turn negative in the
    // cast.
    if (auto m = firstUnsigned({"media_errors", "MEDIA_ERRORS"}, d)) {
        const bool any = *m != 0;
        append(list, level,
               {"media-errors", "Media/data integrity errors",
                groupedNumber(static_cast<int64_t>(std::min<uint64_t>(*m, INT64_MAX))), std::nullopt,
                any ? L::preFail : L::healthy,
                any ? "The controller recorded unrecovered data-integrity errors. Back up and investigate the drive."
                    : "The controller has not recorded an unrecovered data-integrity error."});
    }
    enum class Form { bytes, number, hours };
    struct Counter {
        const char* id;
        const char* title;
        std::vector<std::string> keys;
        Form form;
        const char* explanation;
    };
    // These counters are informational: they are added as healthy, so even a large count cannot
    // raise the level. The ids matter, since fromSmartctl looks for "power-on-hours" and
    // "power-cycles" before using its top-level fallbacks.
    static const Counter counters[] = {
        {"data-read", "Lifetime data read", {"data_units_read", "DATA_UNITS_READ"}, Form::bytes,
         "Total host data read over the drive lifetime."},
        {"data-written", "Lifetime data written", {"data_units_written", "DATA_UNITS_WRITTEN"}, Form::bytes,
         "Total host data written over the drive lifetime."},
        {"power-cycles", "Power cycles", {"power_cycles", "POWER_CYCLES"}, Form::number,
         "Number of drive power-on cycles."},
        {"power-on-hours", "Power-on time", {"power_on_hours", "POWER_ON_HOURS"}, Form::hours,
         "Total time the drive has been powered on."},
        {"unsafe-shutdowns", "Unsafe shutdowns", {"unsafe_shutdowns", "UNSAFE_SHUTDOWNS"}, Form::number,
         "Power losses or shutdowns without a clean NVMe shutdown notification."},
        {"error-log-entries", "Error log entries", {"num_err_log_entries", "NUM_ERROR_INFO_LOG_ENTRIES"}, Form::number,
         "Lifetime NVMe error-information log entry count; not every entry represents media failure."},
    };
    for (const auto& c : counters) {
        if (hasIndicator(list, c.id)) continue;
        auto n = firstUnsigned(c.keys, d);
        if (!n) continue;
        const auto clamped = static_cast<int64_t>(std::min<uint64_t>(*n, INT64_MAX));
        // Bytes use the unclamped count because dataUnitBytes does its own clamping after scaling.
        // The two other forms go through groupedNumber and need the clamped one.
        QString value = c.form == Form::bytes ? QString::fromStdString(byteCountText(dataUnitBytes(*n)))
                        : c.form == Form::hours ? groupedNumber(clamped) + " hours"
                                                : groupedNumber(clamped);
        append(list, level, {c.id, c.title, value, std::nullopt, L::healthy, c.explanation});
    }
}

void appendATAIndicators(const SmartJSON& object, std::vector<DiskHealthIndicator>& list, DiskHealthLevel& level) {
    using L = DiskHealthLevel;
    // A report without this table, or with something other than an array in its place, adds no
    // rows and leaves the level alone.
    const SmartJSON* attributes = member(object, "ata_smart_attributes");
    const SmartJSON* table = attributes ? member(*attributes, "table") : nullptr;
    if (!table || !table->is_array()) return;
    for (const auto& row : *table) {
        if (!row.is_object()) continue;
        auto id = signedValue(member(row, "id"));
        auto name = text(member(row, "name"));
        // Id and name are the minimum for an indicator, since they form its id and title. The
        // remaining fields are optional, and a missing number is shown as a dash.
        if (!id || !name) continue;
        auto value = signedValue(member(row, "value"));
        auto worst = signedValue(member(row, "worst"));
        auto thresh = signedValue(member(row, "thresh"));
        const SmartJSON* raw = member(row, "raw");
        // The raw field is read in two ways. rawText is for display and prefers the drive's
        // formatted string, falling back to the number; counter comes from the number alone, so
        // extra words in the string cannot affect the judgement.
        std::optional<QString> rawText;
        std::optional<uint64_t> counter;
        if (raw && raw->is_object()) {
            rawText = text(member(*raw, "string"));
            if (!rawText)
                if (auto v = signedValue(member(*raw, "value"))) rawText = QString::number(*v);
            counter = unsignedValue(member(*raw, "value"));
        }
        const SmartJSON* flags = member(row, "flags");
        const bool prefailure = flags && flags->is_object() && boolValue(member(*flags, "prefailure")).value_or(false);
        auto whenFailed = text(member(row, "when_failed"));
        const QString lower = name->toLower();
        L l = L::healthy;
        // The first match wins, so the tests run from worst to mildest. Text in when_failed other
        // than "-" means failed. Next comes a pre-failure attribute at or below its threshold, as
        // with value 36 and threshold 36; a threshold of 0 is skipped, or a value of 0 would trip
        // it. After that, nonzero defect counters give preFail and nonzero link or timeout
        // counters a warning, matched on the lower-cased name with its underscores still in place.
        if (whenFailed && !whenFailed->isEmpty() && *whenFailed != "-") l = L::failed;
        else if (prefailure && thresh && *thresh >= 1 && value && *value <= *thresh) l = L::preFail;
        else if (QStringList{"reallocated_sector_ct", "current_pending_sector", "offline_uncorrectable",
                             "reported_uncorrect", "uncorrectable_error_cnt"}
                     .contains(lower) &&
                 counter && *counter != 0)
            l = L::preFail;
        else if (QStringList{"udma_crc_error_count", "command_timeout"}.contains(lower) && counter && *counter != 0)
            l = L::warning;
        const auto shown = [](const std::optional<int64_t>& v) { return v ? QString::number(*v) : QString("—"); };
        const QString valueText = shown(value), threshText = shown(thresh);
        QString explanation;
        if (l == L::failed) explanation = "This SMART attribute has crossed its vendor failure threshold.";
        else if (l == L::preFail)
            explanation = "This pre-failure attribute is at its threshold or has recorded a media defect.";
        else
            explanation = QString(prefailure ? "Vendor-defined pre-failure attribute; normalized value "
                                             : "Vendor SMART attribute; normalized value ") +
                          valueText + ", threshold " + threshText + ".";
        // The "ata-" prefix keeps these ids apart from the shared ones: attribute 5 becomes
        // "ata-5". An ATA temperature row therefore does not stop fromSmartctl from adding its own
        // "temperature" indicator.
        append(list, level,
               {"ata-" + QString::number(*id), QString(*name).replace('_', ' '), rawText.value_or(valueText),
                "value " + valueText + " · worst " + shown(worst) + " · threshold " + threshText, l, explanation});
    }
}

DiskHealthSnapshot DiskHealthSnapshot::fromSmartctl(const SmartJSON& object, const QString& bsdName,
                                                    const QDateTime& collectedAt) {
    DiskHealthSnapshot s;
    s.bsdName = bsdName;
    s.collectedAt = collectedAt;
    s.model = text(member(object, "model_name"));
    if (!s.model) s.model = text(member(object, "product"));
    s.serialNumber = text(member(object, "serial_number"));
    s.firmwareVersion = text(member(object, "firmware_version"));
    if (const SmartJSON* device = member(object, "device")) s.protocolName = text(member(*device, "protocol"));

    // Starts at healthy so that the result is the worst level appended. It is copied to the
    // snapshot only if something was appended; otherwise an empty report would pass for a healthy
    // drive.
    auto level = DiskHealthLevel::healthy;
    auto& list = s.indicators;
    // Comes first so the drive's own verdict heads the list. A failed verdict fixes the overall
    // level at failed, whatever the later indicators say.
    if (const SmartJSON* status = member(object, "smart_status"); status && status->is_object())
        if (auto passed = boolValue(member(*status, "passed")))
            append(list, level, smartStatusIndicator(*passed, *passed ? "Passed" : "Failed"));
    if (const SmartJSON* log = member(object, "nvme_smart_health_information_log"); log && log->is_object())
        appendNVMeIndicators(*log, list, level);
    appendATAIndicators(object, list, level);
    // The top-level fallbacks run after the NVMe log, so a figure found there is not listed twice.
    // Unlike the NVMe reading, this temperature is taken as Celsius without conversion.
    if (!hasIndicator(list, "temperature"))
        if (const SmartJSON* t = member(object, "temperature"))
            if (auto c = signedValue(member(*t, "current"))) appendTemperature(static_cast<double>(*c), list, level);
    if (!hasIndicator(list, "power-on-hours"))
        if (const SmartJSON* p = member(object, "power_on_time"))
            if (auto h = signedValue(member(*p, "hours")))
                append(list, level,
                       {"power-on-hours", "Power-on time", groupedNumber(*h) + " hours", std::nullopt,
                        DiskHealthLevel::healthy, "Total time the drive has been powered on."});
    if (!hasIndicator(list, "power-cycles"))
        if (auto n = signedValue(member(object, "power_cycle_count")))
            append(list, level,
                   {"power-cycles", "Power cycles", groupedNumber(*n), std::nullopt, DiskHealthLevel::healthy,
                    "Number of drive power-on cycles."});

    // One indicator of whatever kind is enough to count the report as readable. Without one, the
    // code below marks the snapshot unavailable and looks for smartctl's messages to explain why.
    if (!list.empty()) {
        s.source = DiskHealthSource::smartctl;
        s.level = level;
        s.summary = summaryText(level);
        return s;
    }
    s.source = DiskHealthSource::unavailable;
    s.level = DiskHealthLevel::unavailable;
    s.summary = "No readable SMART indicators were returned.";
    // smartctl writes its messages under "smartctl"; read the top level first.
    const SmartJSON* messages = member(object, "messages");
    if (!messages)
        if (const SmartJSON* tool = member(object, "smartctl")) messages = member(*tool, "messages");
    // One entry that is not an object rejects the whole array and leaves detail absent. An object
    // without a text "string" is merely skipped, and an array with no usable text gives an empty
    // detail.
    if (messages && messages->is_array() &&
        std::all_of(messages->begin(), messages->end(), [](const SmartJSON& m) { return m.is_object(); })) {
        QStringList lines;
        for (const auto& m : *messages)
            if (auto t = text(member(m, "string"))) lines << *t;
        s.detail = lines.join('\n');
    }
    return s;
}

std::optional<VolumeSMARTData> VolumeSMARTData::fromReport(const std::string& bytes) {
    const SmartJSON object = tr::json::parseBounded(bytes);
    if (!object.is_object()) return std::nullopt;
    // Numbers only: a count written as text is no count here.
    const auto number = [](const SmartJSON* v) { return v && v->is_number() ? v : nullptr; };
    VolumeSMARTData d;
    if (const SmartJSON* log = member(object, "nvme_smart_health_information_log"); log && log->is_object()) {
        if (auto n = unsignedValue(number(member(*log, "data_units_read"))))
            d.totalBytesRead = static_cast<uint64_t>(dataUnitBytes(*n));
        if (auto n = unsignedValue(number(member(*log, "data_units_written"))))
            d.totalBytesWritten = static_cast<uint64_t>(dataUnitBytes(*n));
        // Use at or above 100 is settled before the cast, so the subtraction stays between 1 and
        // 100: 7 used gives 93, 130 used gives 0.
        if (auto used = unsignedValue(number(member(*log, "percentage_used"))))
            d.healthPercent = *used >= 100 ? 0 : 100 - static_cast<int64_t>(*used);
    }
    // Keeps the fraction, unlike the snapshot's whole-degree reading.
    if (const SmartJSON* t = member(object, "temperature"); t && t->is_object())
        if (const SmartJSON* c = number(member(*t, "current")); c && std::isfinite(c->get<double>()))
            d.temperatureC = c->get<double>();
    if (auto n = signedValue(number(member(object, "power_cycle_count")))) d.powerCycles = n;
    if (const SmartJSON* p = member(object, "power_on_time"); p && p->is_object())
        if (auto h = signedValue(number(member(*p, "hours")))) d.powerOnHours = h;
    // Stricter than the snapshot, which also accepts a number here: a passed value of 1 leaves
    // smartStatus absent.
    if (const SmartJSON* s = member(object, "smart_status"); s && s->is_object())
        if (const SmartJSON* passed = member(*s, "passed"); passed && passed->is_boolean())
            d.smartStatus = passed->get<bool>() ? QString("PASSED") : QString("FAILED");
    return d;
}

}  // namespace tr::app
