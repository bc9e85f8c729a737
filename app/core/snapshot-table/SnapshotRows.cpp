/*
 * Turns snapshot records into what the snapshot table shows: rows, texts, order, search results,
 * menus and delete confirmations. estimateExpiries works on a whole list, because a rotating
 * snapshot's expiry depends on its place among the others of its cadence. makeRow joins one record
 * with an expiry and prepares the shown texts, their lower-cased copies and the expiry sort key;
 * sorting and searching then read those rows. As time passes, refreshClockTexts renews the texts
 * that depend on the clock. The state kept here between calls is the locale's date and time forms,
 * while UTC offsets are cached in a LocalTimes that callers can share across rows.
 */
#include "app/core/snapshot-table/SnapshotRows.hpp"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::app::snapshots {

using PruneRules::Expiry;
using SnapshotNameInfo::Kind;

PruneRules::Snap pruneView(const SnapshotRecord& r) {
    return PruneRules::Snap{r.name, r.xid, r.createdAt, r.isProtected, isOwnName(r.name)};
}

// Ownership is decided by the name's prefix alone; pruneView passes the result on to the pruning
// rules as isOwned.
bool isOwnName(const std::string& name) { return name.starts_with(SnapshotNameInfo::prefix); }

// Groups and sorts the rotating snapshots once, then reads each one's position from its group, so
// the list is not searched again for each snapshot. The result has one entry per XID.
std::map<uint64_t, Expiry> estimateExpiries(const std::vector<SnapshotRecord>& list, const SchedulePolicy* policy,
                                            std::optional<Date> firstSeenAt, int64_t safetyRetentionHours,
                                            Date now) {
    std::vector<PruneRules::Snap> snaps;
    std::vector<Kind> kinds;
    snaps.reserve(list.size());
    kinds.reserve(list.size());
    for (const auto& r : list) {
        snaps.push_back(pruneView(r));
        kinds.push_back(SnapshotNameInfo::kindOf(r.name));
    }

    // The rotating cadences' groups as the rule builds them: owned,
    // unprotected automatic snapshots, newest first, higher XID first.
    struct Group {
        // These point into snaps, which is filled before the groups are built and must not grow
        // while they are in use.
        std::vector<const PruneRules::Snap*> members;
        // Position of each XID in members; emplace keeps the first one if an XID occurs twice.
        std::unordered_map<uint64_t, size_t> firstPosition;
    };
    std::map<SnapshotCadence, Group> groups;
    for (size_t i = 0; i < snaps.size(); ++i) {
        const auto& s = snaps[i];
        // The same test decides `rotating` below. The two must stay alike: a snapshot that passes
        // there but not here could make groups.at throw.
        if (s.isOwned && !s.isProtected && kinds[i].isAutomatic() && PruneRules::rotationActive(policy, kinds[i].cadence))
            groups[kinds[i].cadence].members.push_back(&s);
    }
    for (auto& [cadence, g] : groups) {
        // Snapshots created at the same instant are ordered by XID, so positions do not depend on
        // the order of the input list.
        std::sort(g.members.begin(), g.members.end(), [](const PruneRules::Snap* a, const PruneRules::Snap* b) {
            if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
            return a->xid > b->xid;
        });
        for (size_t p = 0; p < g.members.size(); ++p) g.firstPosition.emplace(g.members[p]->xid, p);
    }

    static const std::vector<PruneRules::Snap> none;
    std::map<uint64_t, Expiry> out;
    for (size_t i = 0; i < snaps.size(); ++i) {
        const auto& s = snaps[i];
        // A repeated XID keeps the estimate of its first record in the list.
        if (out.contains(s.xid)) continue;
        // policy is dereferenced below for rotating snapshots without a null check, so this relies
        // on rotationActive being false for a null policy.
        const bool rotating = s.isOwned && !s.isProtected && kinds[i].isAutomatic() &&
                              PruneRules::rotationActive(policy, kinds[i].cadence);
        if (!rotating) {
            // No other rule reads the rest of the list.
            out.emplace(s.xid, PruneRules::estimatedExpiry(s, none, policy, firstSeenAt, safetyRetentionHours, now));
            continue;
        }
        const SnapshotCadence c = kinds[i].cadence;
        const auto& g = groups.at(c);
        // A retention count below 1 is taken as 1, so the newest member, at position 0, is never
        // counted as due.
        const int64_t keep = std::max<int64_t>(policy->retentionCount(c), 1);
        const double interval = c.nominalInterval();
        auto it = g.firstPosition.find(s.xid);
        const int64_t p = it == g.firstPosition.end() ? 0 : int64_t(it->second);
        // Each new snapshot pushes the older ones back by one position. With keep 3 and an
        // interval of 3600 seconds, positions 0, 1 and 2 expire 3, 2 and 1 hours after the newest
        // member's creation; position 3 and beyond are due now.
        if (p >= keep)
            out.emplace(s.xid, Expiry::at(now));
        else
            out.emplace(s.xid, Expiry::at(g.members.front()->createdAt.adding(double(keep - p) * interval)));
    }
    return out;
}

// Takes seconds from now and counts in whole minutes, cut off. Past times and the last minute read
// "soon". Hours run up to 48, with minutes shown only below 12 hours; days follow, with hours
// shown only below 14 days. So 5400 seconds gives "1h 30m", 45000 gives "12h" and 183600 gives "2d
// 3h".
QString relativeExpiryText(double t) {
    if (t <= 60) return "soon";
    const int64_t m = int64_t(std::trunc(t / 60));
    if (m <= 59) return QString::number(m) + "m";
    if (m <= 2879) {
        const int64_t h = m / 60, r = m % 60;
        if (m <= 719 && r >= 1) return QString("%1h %2m").arg(h).arg(r);
        return QString::number(h) + "h";
    }
    const int64_t d = m / 1440, h = m / 60, r = h - 24 * d;
    if (m <= 20159 && r >= 1) return QString("%1d %2h").arg(d).arg(r);
    return QString::number(d) + "d";
}

// Dated expiries sort by their Unix time in seconds, about 1e9 for present dates. The constants
// lie far above that, so ascending order puts low space, forever, external and unknown after them,
// in that sequence.
ExpiryText expiryText(const Expiry& e, Date now) {
    switch (e.kind) {
    case Expiry::Case::at: return {relativeExpiryText(e.date.sinceReferenceDate - now.sinceReferenceDate), e.date.unixTime()};
    case Expiry::Case::whenSpaceLow: return {"Low space", 1e15};
    case Expiry::Case::never: return {"Forever", 2e15};
    case Expiry::Case::external: return {"\u2014", 3e15};
    case Expiry::Case::unknown: break;
    }
    return {"\u2026", 4e15};
}

// Chooses by the exact label that expiryText returns, so a label changed there must be changed
// here too; otherwise it falls through to the text for timed expiries.
QString expiryHelp(const QString& label) {
    if (label == "\u2014") return "External snapshot. Its lifetime is managed by the app that created it.";
    if (label == "Forever") return "Never pruned automatically. It is protected, or no pruning condition applies.";
    if (label == "Low space") return "No timed expiry. Pruned oldest first only if free space drops below the threshold.";
    if (label == "\u2026") return "Expiry unknown. The schedule has not loaded yet.";
    return "Estimated time until automatic pruning removes this snapshot";
}

namespace {

QString unitText(int64_t n, const char* unit) {
    return QString("%1 %2%3").arg(n).arg(unit).arg(n == 1 ? "" : "s");
}

// The default locale's forms, made once per locale: the long time form
// without its zone, and the long date form with the short month name and no
// weekday.
struct Forms {
    QString locale, time, date;
};
// Rebuilt in place when the default locale's name changes; the empty time form covers the first
// call. There is no lock, so calls must stay on one thread.
const Forms& forms() {
    static Forms f;
    const QLocale l;
    if (f.locale != l.name() || f.time.isEmpty()) {
        f.locale = l.name();
        f.time = l.timeFormat(QLocale::LongFormat).remove('t').trimmed();
        // The pattern takes the weekday and what follows it up to the next field: "dddd, MMMM d,
        // yyyy" becomes "MMMM d, yyyy", and then "MMM d, yyyy".
        f.date = l.dateFormat(QLocale::LongFormat).remove(QRegularExpression("d{4}[^dMy]*")).replace("MMMM", "MMM").trimmed();
    }
    return f;
}

QString timeWithSeconds(const QTime& time) { return QLocale().toString(time, forms().time); }
}  // namespace

QString abbreviatedDate(const QDate& date) { return QLocale().toString(date, forms().date); }

// Negative input means the future. The largest unit that fits is cut off, not rounded: 7199 gives
// "1 hour ago" and -90 gives "in 1 minute".
QString relativeDateText(double secondsAgo) {
    const bool future = secondsAgo < 0;
    const int64_t s = int64_t(std::trunc(std::fabs(secondsAgo)));
    QString amount;
    if (s >= 86400)
        amount = unitText(s / 86400, "day");
    else if (s >= 3600)
        amount = unitText(s / 3600, "hour");
    else if (s >= 60)
        amount = unitText(s / 60, "minute");
    else
        amount = unitText(s, "second");
    return future ? "in " + amount : amount + " ago";
}

// Time-zone conversion is costly for long lists, so each UTC day is converted at its first and
// last millisecond. If both offsets agree, the other instants of that day need simple arithmetic
// only.
LocalTimes::Local LocalTimes::at(Date d) {
    constexpr int64_t kDay = 86400000;
    const int64_t ms = int64_t(std::llround(d.unixTime() * 1000));
    // C++ division rounds towards zero; this rounds down, so that times before 1970 fall on the
    // right day: -1 ms belongs to day -1, not day 0.
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    const int64_t day = floorDiv(ms, kDay);
    auto it = offsetByDay_.find(day);
    if (it == offsetByDay_.end()) {
        const int first = QDateTime::fromMSecsSinceEpoch(day * kDay).offsetFromUtc();
        const int last = QDateTime::fromMSecsSinceEpoch(day * kDay + kDay - 1).offsetFromUtc();
        // An empty value marks a day on which the offset changes, for instance to summer time.
        it = offsetByDay_.emplace(day, first == last ? std::optional<int64_t>(first) : std::nullopt).first;
    }
    if (!it->second) {
        // The day of a change: this instant's own conversion.
        const QDateTime q = localDateTime(d);
        return {q.date(), q.time()};
    }
    // With an offset of 7200 seconds, 23:00 UTC on day 0 is 82800000 ms and becomes 90000000 ms:
    // local day 1, 3600000 ms into it, so 01:00 on 2 January 1970. Julian day 2440588 is 1 January
    // 1970.
    const int64_t local = ms + *it->second * 1000;
    const int64_t localDay = floorDiv(local, kDay);
    return {QDate::fromJulianDay(2440588 + localDay), QTime::fromMSecsSinceStartOfDay(int(local - localDay * kDay))};
}

QString createdText(Date created, Date now) {
    LocalTimes local;
    return createdText(created, now, local);
}

// Compares calendar days in local time, not elapsed hours: a snapshot made at 23:59 reads
// "Yesterday at" two minutes later. A creation time on a later day than now gets the full date.
QString createdText(Date created, Date now, LocalTimes& local) {
    const auto d = local.at(created);
    const QDate today = local.at(now).date;
    if (d.date == today) return "Today, " + relativeDateText(now.sinceReferenceDate - created.sinceReferenceDate);
    if (d.date == today.addDays(-1)) return "Yesterday at " + timeWithSeconds(d.time);
    return abbreviatedDate(d.date) + " at " + timeWithSeconds(d.time);
}

QString createdTooltip(Date created, const std::string& name) {
    const QDateTime d = localDateTime(created);
    return QLocale().toString(d.date(), QLocale::LongFormat) + " at " + timeWithSeconds(d.time()) + "\n" +
           QString::fromStdString(name);
}

// A label held in the name wins over the record's display name. With neither, a recognised kind
// shows a dash, while an unknown one shows its raw name, as nothing else would identify it.
QString labelText(const SnapshotRecord& r) {
    const auto parsed = SnapshotNameInfo::parse(r.name);
    if (parsed.label && !parsed.label->empty()) return QString::fromStdString(*parsed.label);
    if (r.displayName && !r.displayName->empty()) return QString::fromStdString(*r.displayName);
    if (parsed.kind.kind != Kind::Case::unknown) return "\u2014";
    return QString::fromStdString(r.name);
}

QString kindText(const std::string& name) {
    // Tested before kindOf, so that these names get their own text whatever kind they would parse
    // to.
    if (name.ends_with(".MirrorBase") || name.ends_with(".MirrorConsistency")) return "Mirror Base (obsolete)";
    const Kind k = SnapshotNameInfo::kindOf(name);
    switch (k.kind) {
    case Kind::Case::manual: return "Manual";
    case Kind::Case::safety: return "Safety";
    case Kind::Case::unknown: return "External";
    case Kind::Case::automatic: break;
    }
    // Read by cadence.index(), so the order must match those indexes and each index must lie
    // within 0 to 4.
    static const char* names[] = {"Frequent", "Hourly", "Daily", "Weekly", "Monthly"};
    return QString("Automatic (%1)").arg(names[k.cadence.index()]);
}

QString trimmed(const QString& text) { return text.trimmed(); }

// A tag of nothing but white space counts as no tag.
std::optional<QString> tagText(const std::optional<std::string>& tag) {
    if (!tag) return std::nullopt;
    QString t = trimmed(QString::fromStdString(*tag));
    if (t.isEmpty()) return std::nullopt;
    return t;
}

QString oneLine(QString text) {
    // The pair goes first, so that it becomes one space; replaced singly, "\r\n" would leave two.
    text.replace("\r\n", " ");
    text.replace('\n', ' ');
    text.replace('\r', ' ');
    return text;
}

// Of the expiries, only a dated one has a label that moves with the clock. Its sort key is an
// absolute time and stays as it is. The flags tell the caller which texts really changed.
ClockTextChanges refreshClockTexts(SnapshotRow& row, Date now, bool createdToo, LocalTimes& local) {
    ClockTextChanges changed;
    if (row.expiry.kind == PruneRules::Expiry::Case::at) {
        QString label = expiryText(row.expiry, now).label;
        if (label != row.expiryLabel) {
            row.expiryLabel = std::move(label);
            // rowMatchesSearch reads the lower-cased copy, so it must change together with the
            // label; the same holds for createdLower below.
            row.expiryLower = row.expiryLabel.toLower();
            changed.expiry = true;
        }
    }
    if (createdToo) {
        QString text = createdText(row.snapshot.createdAt, now, local);
        if (text != row.createdText) {
            row.createdText = std::move(text);
            row.createdLower = row.createdText.toLower();
            changed.created = true;
        }
    }
    return changed;
}

// The text is escaped, so a name containing "<" is shown literally instead of being read as
// markup. The pre-wrap style keeps line breaks and runs of spaces, which HTML would otherwise
// collapse.
QString plainTooltip(const QString& text) {
    return "<p style='white-space:pre-wrap'>" + text.toHtmlEscaped() + "</p>";
}

SnapshotRow makeRow(const SnapshotRecord& r, bool isMounted, const Expiry& expiry, Date now) {
    LocalTimes local;
    return makeRow(r, isMounted, expiry, now, local);
}

// Rows built in one go can share a LocalTimes, so snapshots of the same UTC day reuse one offset.
SnapshotRow makeRow(const SnapshotRecord& r, bool isMounted, const Expiry& expiry, Date now, LocalTimes& local) {
    SnapshotRow row;
    row.snapshot = r;
    row.displayName = QString::fromStdString(r.displayName.value_or(""));
    row.isMounted = isMounted;
    auto e = expiryText(expiry, now);
    row.expiryLabel = e.label;
    row.expirySortKey = e.sortKey;
    row.labelText = labelText(r);
    row.kindText = kindText(r.name);
    row.tagText = tagText(r.tag);
    row.createdText = createdText(r.createdAt, now, local);
    row.expiry = expiry;
    // Reads the label, kind, display name, tag and record from the row, so it has to come after
    // they are set. The created and expiry texts are left out, because refreshClockTexts changes
    // them later.
    row.searchable = searchableText(row);
    row.createdLower = row.createdText.toLower();
    row.expiryLower = row.expiryLabel.toLower();
    return row;
}

QString columnTitle(Column c) {
    switch (c) {
    case Column::created: return "Created";
    case Column::label: return "Label";
    case Column::kind: return "Kind";
    case Column::expiry: return "Expiry";
    case Column::privateSize: return "Private Size";
    case Column::indexed: return "Indexed";
    }
    return {};
}

// compareRows treats rows as equal in the Indexed column, so sorting by it would change nothing.
bool isSortable(Column c) { return c != Column::indexed; }

std::vector<SortKey> defaultSortOrder() { return {SortKey{Column::created, false}}; }

// Puts the new key first and keeps the older ones as tie-breakers: created descending, then a
// click on kind, gives kind first and created descending within each kind. The column's previous
// key is removed, so it does not appear twice.
std::vector<SortKey> sortedBy(std::vector<SortKey> order, SortKey first) {
    std::erase_if(order, [&](const SortKey& k) { return k.column == first.column; });
    order.insert(order.begin(), first);
    return order;
}

namespace {

// Returns a negative number, zero or a positive number for ascending order; sortRows applies the
// direction. Texts are compared as UTF-32, because QString's own order goes by UTF-16 units and
// puts characters above U+FFFF before U+E000 to U+FFFF.
int compareRows(const SnapshotRow& a, const SnapshotRow& b, Column c) {
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (c) {
    case Column::created: return cmp(a.snapshot.createdAt, b.snapshot.createdAt);
    // Code-point order, not localized.
    case Column::label: return cmp(a.labelText.toStdU32String(), b.labelText.toStdU32String());
    case Column::kind: return cmp(a.kindText.toStdU32String(), b.kindText.toStdU32String());
    case Column::expiry: return cmp(a.expirySortKey, b.expirySortKey);
    case Column::privateSize: return cmp(a.privateSizeSortKey(), b.privateSizeSortKey());
    case Column::indexed: return 0;
    }
    return 0;
}

}  // namespace

void sortRows(std::vector<SnapshotRow>& rows, const std::vector<SortKey>& order) {
    // The first key that tells two rows apart decides. Rows equal in all keys must give false both
    // ways, as the sorting algorithms require a strict order.
    const auto before = [&](const SnapshotRow& x, const SnapshotRow& y) {
        for (const auto& k : order) {
            const int c = compareRows(x, y, k.column);
            if (c != 0) return k.ascending ? c < 0 : c > 0;
        }
        return false;
    };
    // The helper lists newest first, the default order: one pass, no moves.
    if (std::is_sorted(rows.begin(), rows.end(), before)) return;
    // Rows are large: order their positions, then move each row once.
    std::vector<size_t> at(rows.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    // Stable, so rows equal in all keys keep their present order.
    std::stable_sort(at.begin(), at.end(), [&](size_t x, size_t y) { return before(rows[x], rows[y]); });
    std::vector<SnapshotRow> sorted;
    sorted.reserve(rows.size());
    // Leaves the old elements moved from; they are not read again before rows is replaced.
    for (size_t i : at) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

// White space alone is not a search, so matchingRows then returns all rows.
bool isSearching(const QString& searchText) { return !trimmed(searchText).isEmpty(); }

// Expects a query already trimmed and lower-cased, as matchingRows passes it. The match is a plain
// substring, without patterns or separate words.
bool rowMatchesSearch(const SnapshotRow& row, const QString& query) {
    // The texts that never change with the clock are lower-cased once, with
    // a separator no typed query holds, so no match spans two of them.
    return row.createdLower.contains(query) || row.searchable.contains(query) || row.expiryLower.contains(query);
}

QString searchableText(const SnapshotRow& row) {
    // Built in one buffer: this runs for every row of every list change.
    const QString name = QString::fromStdString(row.snapshot.name);
    QString out;
    // The 26 covers up to five separators and the 20 digits of the largest 64-bit XID, so
    // appending need not enlarge the buffer.
    out.reserve(row.labelText.size() + row.kindText.size() + name.size() + row.displayName.size() +
                (row.tagText ? row.tagText->size() : 0) + 26);
    out.append(row.labelText).append(QChar(0)).append(row.kindText).append(QChar(0)).append(name);
    out.append(QChar(0)).append(row.displayName);
    if (row.tagText) out.append(QChar(0)).append(*row.tagText);
    out.append(QChar(0)).append(QString::number(row.snapshot.xid));
    return std::move(out).toLower();
}

// Returns positions in rows, ascending, so the sort order survives filtering. The positions hold
// only until rows is sorted or replaced.
std::vector<size_t> matchingRows(const std::vector<SnapshotRow>& rows, const QString& searchText) {
    std::vector<size_t> out;
    out.reserve(rows.size());
    const bool searching = isSearching(searchText);
    // Prepared once for all rows, and lower-cased the same way as the texts it is compared with.
    const QString query = trimmed(searchText).toLower();
    for (size_t i = 0; i < rows.size(); ++i)
        if (!searching || rowMatchesSearch(rows[i], query)) out.push_back(i);
    return out;
}

std::vector<SnapshotRow> filteredRows(const std::vector<SnapshotRow>& rows, const QString& searchText) {
    std::vector<SnapshotRow> out;
    for (size_t i : matchingRows(rows, searchText)) out.push_back(rows[i]);
    return out;
}

QString searchCountText(size_t shown, size_t all) { return QString("Showing %1 of %2").arg(shown).arg(all); }

// The result follows the order of the list, not that of the selection. Selected names no longer in
// the list drop out, so it can be shorter than the selection.
std::vector<SnapshotRecord> inSelection(const std::vector<SnapshotRecord>& list, const std::set<std::string>& selection) {
    std::vector<SnapshotRecord> out;
    if (selection.empty()) return out;
    for (const auto& r : list)
        if (selection.contains(r.name)) out.push_back(r);
    return out;
}


// p counts the protected snapshots among the n selected.
QString deleteHelpText(size_t n, size_t p) {
    if (n == 0) return "Select snapshots to delete";
    if (p > 0) return QString("%1 of %2 selected snapshots are protected. You will be asked to confirm.").arg(p).arg(n);
    return QString(n == 1 ? "Delete %1 snapshot" : "Delete %1 snapshots").arg(n);
}

// With nothing selected the action covers the whole volume and stays enabled. One selected
// snapshot must carry the application's own prefix, and several selected disable it.
bool analyzeSpaceDisabled(size_t n, const std::vector<SnapshotRecord>& sel) {
    if (n > 1) return true;
    return !sel.empty() && !isOwnName(sel.front().name);
}

QString analyzeSpaceHelp(size_t n, const std::vector<SnapshotRecord>& sel) {
    if (n != 1) return "What all snapshots together keep alive on this volume";
    if (!sel.empty() && isOwnName(sel.front().name)) return "What the selected snapshot keeps alive (its exclusive share)";
    return "External snapshots (not created by Tessarune) can't be analyzed";
}

QString compareHelp(size_t n) {
    return n == 2 ? "Compare file & folder paths between these two snapshots. The menu offers a one-off full scan "
                    "that ignores the indexing exclusions."
                  : "Select exactly two snapshots to compare";
}

QString deleteVolumeGoneText(const QString& volumeName) {
    return QString("The volume “%1” is no longer available. No snapshot was deleted.").arg(volumeName);
}

QString revealHelp(size_t n) {
    return n == 1 ? "Mount the snapshot if needed, then open it in the file manager"
                  : "Select a single Tessarune snapshot. External snapshots cannot be mounted.";
}

// Three cases: none protected, all protected, or a mix. For 5 selected with 2 protected, the
// buttons offer deleting the 3 unprotected ones or all 5.
FirstDeleteConfirm firstDeleteConfirm(size_t n, size_t p) {
    using B = FirstDeleteConfirm::Button;
    if (p == 0) {
        if (n == 1) return {"Delete this snapshot?", {{B::deleteAll, "Delete"}}};
        return {QString("Delete %1 snapshots?").arg(n), {{B::deleteAll, "Delete"}}};
    }
    if (p == n) {
        if (n == 1) return {"This snapshot is protected", {{B::deleteAnyway, "Delete anyway"}}};
        return {QString("%1 protected snapshots selected").arg(p), {{B::deleteAnyway, "Delete anyway"}}};
    }
    return {QString("%1 of %2 selected snapshots are protected").arg(p).arg(n),
            {{B::deleteUnprotected, QString("Delete %1 unprotected").arg(n - p)},
             {B::deleteOverride, "Delete all (override protection)"}}};
}

// Takes the whole list to be deleted and counts the protected ones itself. With 5 snapshots, 2 of
// them protected, the button reads "Delete 5 snapshots (2 protected)", while the title speaks of
// the 2.
SecondDeleteConfirm secondDeleteConfirm(const std::vector<SnapshotRecord>& list) {
    QStringList names;
    for (const auto& r : list)
        if (r.isProtected) names << QString::fromStdString(r.name);
    const qsizetype p = names.size(), n = qsizetype(list.size());
    SecondDeleteConfirm c;
    c.title = p == 1 ? "Permanently delete this protected snapshot?"
                     : QString("Permanently delete %1 protected snapshots?").arg(p);
    if (p != n)
        c.buttonTitle = QString("Delete %1 snapshots (%2 protected)").arg(n).arg(p);
    else if (p == 1)
        c.buttonTitle = "Delete protected snapshot";
    else
        c.buttonTitle = QString("Delete %1 protected snapshots").arg(p);
    QStringList lines = {"Protected snapshots are normally skipped by automatic pruning. Deleting them is permanent "
                         "and cannot be undone.",
                         "", "Protected:"};
    // Names at most three, to keep the dialog short: 5 protected snapshots give three names and
    // "…and 2 more".
    for (qsizetype i = 0; i < std::min<qsizetype>(p, 3); ++i) lines << names[i];
    if (p >= 4) lines << QString("\u2026and %1 more").arg(p - 3);
    c.message = lines.join('\n');
    return c;
}

std::vector<MenuEntry> contextMenu(const APFSVolume& volume, const std::vector<SnapshotRecord>& list,
                                   const std::set<std::string>& selection, const std::set<std::string>& mounted) {
    using A = MenuEntry::Action;
    std::vector<MenuEntry> m;
    // sel holds the records still in the list, selection the chosen names. The two sizes can
    // differ, which is why the single-snapshot entries below test both.
    const auto sel = inSelection(list, selection);
    // On a backup volume the entries that change, mount or compare snapshots are left out; Copy
    // XIDs remains.
    const bool backup = isBackupVolume(volume);
    auto anyOf = [&](auto pred) { return std::any_of(sel.begin(), sel.end(), pred); };
    auto separator = [&] { m.push_back({A::separator, {}, {}, true}); };
    if (!backup) {
        // A mixed selection satisfies both tests and gets both entries; protect and unprotect work
        // the same way.
        const bool mountShown = anyOf([&](const SnapshotRecord& r) { return !mounted.contains(r.name); });
        const bool unmountShown = anyOf([&](const SnapshotRecord& r) { return mounted.contains(r.name); });
        if (mountShown) m.push_back({A::mount, "Mount Snapshot(s)", "square.and.arrow.down"});
        if (unmountShown) m.push_back({A::unmount, "Unmount Snapshot(s)", "eject"});
        if (mountShown || unmountShown) separator();
        const bool protectShown = anyOf([](const SnapshotRecord& r) { return !r.isProtected; });
        const bool unprotectShown = anyOf([](const SnapshotRecord& r) { return r.isProtected; });
        if (protectShown) m.push_back({A::protect, "Protect Snapshot(s)", "lock.fill"});
        if (unprotectShown) m.push_back({A::unprotect, "Unprotect Snapshot(s)", "lock.open"});
        if (protectShown || unprotectShown) separator();
        if (selection.size() == 2) {
            m.push_back({A::compare, "Compare", "rectangle.split.2x1"});
            m.push_back({A::compareFull, "Compare Everything (Full Scan)\u2026", "doc.text.magnifyingglass"});
            separator();
        }
        if (selection.size() == 1 && !sel.empty()) {
            const auto& s = sel.front();
            m.push_back({A::editTag, s.tag ? "Edit Tag\u2026" : "Add Tag\u2026", "tag"});
            if (s.tag) m.push_back({A::clearTag, "Clear Tag", "tag.slash"});
            separator();
            // Taken over the whole list, not the selection: the highest indexed XID and the number
            // of indexed snapshots.
            std::optional<uint64_t> newest;
            size_t indexed = 0;
            for (const auto& r : list)
                if (r.isIndexed) {
                    ++indexed;
                    newest = std::max(newest.value_or(0), r.xid);
                }
            // The last value enables the entry. Indexing goes forward only: with XIDs 10 and 20
            // indexed, 15 is disabled and 25 enabled. Re-indexing is enabled for the newest
            // indexed snapshot, here 20, which includes the case of a single indexed one.
            if (!s.isIndexed)
                m.push_back({A::index, "Index Snapshot", "bolt.badge.checkmark", !(newest && s.xid <= *newest)});
            else
                m.push_back({A::index, "Re-index Snapshot", "arrow.clockwise.square",
                             !((!newest || s.xid != *newest) && indexed != 1)});
            separator();
        }
    }
    if (!sel.empty()) m.push_back({A::copyXIDs, "Copy XIDs", "doc.on.doc"});
    if (!backup) {
        separator();
        // Stays in the menu but disabled when none of the selected names is in the list.
        m.push_back({A::remove, "Delete\u2026", "trash", !sel.empty()});
    }
    return m;
}

QString copyXIDsText(const std::vector<SnapshotRecord>& selected) {
    QStringList lines;
    for (const auto& r : selected) lines << QString::number(r.xid);
    return lines.join('\n');
}

// Whole days are preferred: 24 gives "1 day", 48 gives "2 days", and 36 stays "36 hours".
QString retentionText(int64_t h) {
    if (h % 24 == 0) return QString("%1 day%2").arg(h / 24).arg(h == 24 ? "" : "s");
    return QString("%1 hour%2").arg(h).arg(h == 1 ? "" : "s");
}

// isAutoProtected has an effect only together with isProtected.
QString iconTooltip(bool isMounted, bool isProtected, bool isAutoProtected) {
    if (!isProtected) return isMounted ? "Mounted." : "";
    const QString p = isAutoProtected
                          ? "Auto-protected. The volume's policy keeps other apps' snapshots from automatic pruning."
                          : "Protected. Skipped by automatic pruning.";
    return isMounted ? "Mounted. " + p : p;
}

QStringList iconAccessibilityLabels(bool isMounted, bool isProtected, bool isAutoProtected) {
    QStringList labels;
    if (isProtected) labels << (isAutoProtected ? "Auto-protected by policy" : "Protected");
    if (isMounted) labels << "Mounted";
    return labels;
}

// Builds identifiers to try for an icon from the name's leading dotted parts, longest first:
// "a.b.c.d.e" gives "a.b.c.d", "a.b.c" and "a.b". A name with fewer than two parts gives none.
std::vector<std::string> iconCandidates(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        // Skips empty parts, so leading, trailing or doubled dots add nothing.
        if (dot > start) parts.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    std::vector<std::string> out;
    if (parts.size() < 2) return out;
    // Stops after 2, so the unsigned k never passes below zero.
    for (size_t k = std::min<size_t>(parts.size(), 4); k >= 2; --k) {
        std::string id = parts[0];
        for (size_t i = 1; i < k; ++i) id += "." + parts[i];
        out.push_back(id);
    }
    return out;
}

}  // namespace tr::app::snapshots
