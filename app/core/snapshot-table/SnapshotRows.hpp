// The rows of a volume's snapshot table and every text, order and rule the
// table, its header, its menu and its confirmations show. Pure functions of
// their arguments, so they run without a display.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/PruneRules.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app::snapshots {

using protocol::SnapshotRecord;
using volumes::APFSVolume;

struct SnapshotRow {
    SnapshotRecord snapshot;
    QString displayName;
    bool isMounted = false;
    QString expiryLabel;
    double expirySortKey = 0;
    QString labelText;
    QString kindText;
    std::optional<QString> tagText;
    QString createdText;
    PruneRules::Expiry expiry;
    // Label, kind, name, display name, tag and XID, lower-cased; then the
    // texts that move with the clock, lower-cased when they are made.
    QString searchable;
    QString createdLower, expiryLower;

    const std::string& id() const { return snapshot.name; }
    uint64_t privateSizeSortKey() const { return snapshot.reclaimSizeBytes.value_or(0); }
};

// One estimate per XID; the first of two records with one XID wins. Each
// cadence's group is sorted once, so a list change costs n log n rather
// than a scan of the whole list per snapshot.
std::map<uint64_t, PruneRules::Expiry> estimateExpiries(const std::vector<SnapshotRecord>& list,
                                                       const SchedulePolicy* policy,
                                                       std::optional<Date> firstSeenAt,
                                                       int64_t safetyRetentionHours, Date now);
PruneRules::Snap pruneView(const SnapshotRecord& record);

// "soon", "45m", "3h 20m", "30h", "2d 5h", "20d".
QString relativeExpiryText(double secondsUntil);
struct ExpiryText {
    QString label;
    double sortKey = 0;
};
ExpiryText expiryText(const PruneRules::Expiry& expiry, Date now);
QString expiryHelp(const QString& label);

// Local dates and times of many instants with one zone lookup per local
// day rather than per instant: a zone's offset changes at most once a day.
class LocalTimes {
public:
    struct Local {
        QDate date;
        QTime time;
    };
    Local at(Date d);

private:
    std::unordered_map<int64_t, std::optional<int64_t>> offsetByDay_;  // UTC day -> seconds east
};

// In the default locale and the local time zone.
QString createdText(Date created, Date now);
QString createdText(Date created, Date now, LocalTimes& local);
QString createdTooltip(Date created, const std::string& name);
// "5 minutes ago", "in 1 hour": numeric, wide units, English.
QString relativeDateText(double secondsAgo);
// The date alone in the locale's long form with the short month name
// ("Dec 14, 2026").
QString abbreviatedDate(const QDate& date);

QString labelText(const SnapshotRecord& record);
QString kindText(const std::string& name);
std::optional<QString> tagText(const std::optional<std::string>& tag);
// Names and tags made by other programs: one line in a cell.
QString oneLine(QString text);
// A tooltip that shows the text as it is: escaped and marked as rich text,
// since Qt renders a tooltip that looks like markup.
QString plainTooltip(const QString& text);

SnapshotRow makeRow(const SnapshotRecord& record, bool isMounted, const PruneRules::Expiry& expiry, Date now);
SnapshotRow makeRow(const SnapshotRecord& record, bool isMounted, const PruneRules::Expiry& expiry, Date now,
                    LocalTimes& local);
// The texts that move with the clock: relative expiries always, the created
// text when asked (today's rows, or every row once the day changed).
// Answers which of the two changed.
struct ClockTextChanges {
    bool created = false, expiry = false;
};
ClockTextChanges refreshClockTexts(SnapshotRow& row, Date now, bool createdToo, LocalTimes& local);
QString searchableText(const SnapshotRow& row);

enum class Column { created, label, kind, expiry, privateSize, indexed };
inline constexpr int kColumnCount = 6;
QString columnTitle(Column column);
bool isSortable(Column column);
struct SortKey {
    Column column = Column::created;
    bool ascending = false;
    bool operator==(const SortKey&) const = default;
};
// Newest first.
std::vector<SortKey> defaultSortOrder();
// A header click makes its column the first key; the rest keep their order.
std::vector<SortKey> sortedBy(std::vector<SortKey> order, SortKey first);
// Stable: rows equal under every key keep the list's order. Rows already in
// order are left as they are.
void sortRows(std::vector<SnapshotRow>& rows, const std::vector<SortKey>& order);

// Trimmed of white space and line breaks at both ends.
QString trimmed(const QString& text);
bool isSearching(const QString& searchText);
bool rowMatchesSearch(const SnapshotRow& row, const QString& query);
// The positions of the rows the search shows, in order.
std::vector<size_t> matchingRows(const std::vector<SnapshotRow>& rows, const QString& searchText);
std::vector<SnapshotRow> filteredRows(const std::vector<SnapshotRow>& rows, const QString& searchText);
QString searchCountText(size_t shown, size_t all);

// The records whose names are selected, in list order; unknown names drop out.
std::vector<SnapshotRecord> inSelection(const std::vector<SnapshotRecord>& list,
                                        const std::set<std::string>& selection);
bool isOwnName(const std::string& name);

QString deleteHelpText(size_t selected, size_t protectedCount);
bool analyzeSpaceDisabled(size_t selected, const std::vector<SnapshotRecord>& inSelection);
QString analyzeSpaceHelp(size_t selected, const std::vector<SnapshotRecord>& inSelection);
QString compareHelp(size_t selected);
// Why a confirmed deletion sent nothing: its volume left the list meanwhile.
QString deleteVolumeGoneText(const QString& volumeName);
QString revealHelp(size_t selected);

struct FirstDeleteConfirm {
    QString title;
    // Buttons before "Cancel". Only "Delete … unprotected" keeps protected
    // snapshots out.
    enum class Button { deleteAll, deleteAnyway, deleteUnprotected, deleteOverride };
    std::vector<std::pair<Button, QString>> buttons;
};
inline const QString kDeleteMessage = "Deleted snapshots cannot be recovered. There is no undo and no Trash.";
FirstDeleteConfirm firstDeleteConfirm(size_t count, size_t protectedCount);
struct SecondDeleteConfirm {
    QString title;
    QString buttonTitle;
    QString message;
};
SecondDeleteConfirm secondDeleteConfirm(const std::vector<SnapshotRecord>& snapshots);

struct MenuEntry {
    enum class Action {
        separator, mount, unmount, protect, unprotect, compare, compareFull, editTag, clearTag, index, copyXIDs, remove
    };
    Action action = Action::separator;
    QString title;
    QString symbol;
    bool enabled = true;
};
// Built from the selection at the moment the menu opens; `mounted` holds the
// names mounted at their own mount points.
std::vector<MenuEntry> contextMenu(const APFSVolume& volume, const std::vector<SnapshotRecord>& list,
                                   const std::set<std::string>& selection, const std::set<std::string>& mounted);
QString copyXIDsText(const std::vector<SnapshotRecord>& selected);

QString retentionText(int64_t hours);
QString iconTooltip(bool isMounted, bool isProtected, bool isAutoProtected);
// What a screen reader says for the icon's badge and mounted dot.
QStringList iconAccessibilityLabels(bool isMounted, bool isProtected, bool isAutoProtected);
// The candidates for a snapshot's application, longest first; none below two.
std::vector<std::string> iconCandidates(const std::string& name);

}  // namespace tr::app::snapshots
