/*
 * Merges three versions of a schedule: the stored one the sheet last followed, the user's draft,
 * and a newer stored one. A table describes each shown value by how to compare and how to copy it,
 * and the merge, save and conflict checks all loop over that table. A value that gets a table
 * entry therefore takes part in all of them.
 */
#include "app/core/volumes/ScheduleDraft.hpp"

#include <functional>
#include <vector>

#include "app/core/volumes/ScheduleTexts.hpp"

namespace tr::app {
namespace {

// One value the sheet shows, by its name there.
struct Field {
    QString name;
    std::function<bool(const SchedulePolicy&, const SchedulePolicy&)> same;
    std::function<void(SchedulePolicy& to, const SchedulePolicy& from)> copy;
};

// Built once and never reordered, because a field's position is also its index in edited_.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = [] {
        std::vector<Field> f;
        f.push_back({"Enable automatic snapshots",
                     [](const SchedulePolicy& a, const SchedulePolicy& b) { return a.enabled == b.enabled; },
                     [](SchedulePolicy& to, const SchedulePolicy& from) { to.enabled = from.enabled; }});
        for (auto c : SnapshotCadence::allCases()) {
            const QString name = cadenceTexts(c).name;
            f.push_back({name,
                         [c](const SchedulePolicy& a, const SchedulePolicy& b) {
                             // A cadence is in the set or not, so the counts are 0 or 1 and
                             // comparing them compares membership.
                             return a.enabledCadences.count(c) == b.enabledCadences.count(c);
                         },
                         [c](SchedulePolicy& to, const SchedulePolicy& from) {
                             if (from.enabledCadences.count(c)) to.enabledCadences.insert(c);
                             else to.enabledCadences.erase(c);
                         }});
            f.push_back({name + " keep count",
                         [c](const SchedulePolicy& a, const SchedulePolicy& b) {
                             // Compares the counts as the sheet shows them, so a difference in
                             // storage that the user cannot see is not an edit.
                             return shownRetention(a, c) == shownRetention(b, c);
                         },
                         [c](SchedulePolicy& to, const SchedulePolicy& from) {
                             // Stores the shown count explicitly, so after the copy the target has
                             // its own entry for this cadence.
                             to.retention[c] = shownRetention(from, c);
                         }});
        }
        f.push_back({"Prune when free space drops below",
                     [](const SchedulePolicy& a, const SchedulePolicy& b) {
                         return a.pruneOnLowSpace == b.pruneOnLowSpace;
                     },
                     [](SchedulePolicy& to, const SchedulePolicy& from) { to.pruneOnLowSpace = from.pruneOnLowSpace; }});
        f.push_back({"Minimum free space",
                     [](const SchedulePolicy& a, const SchedulePolicy& b) { return a.lowSpaceBytes == b.lowSpaceBytes; },
                     [](SchedulePolicy& to, const SchedulePolicy& from) { to.lowSpaceBytes = from.lowSpaceBytes; }});
        f.push_back({"Protect other tools' snapshots",
                     [](const SchedulePolicy& a, const SchedulePolicy& b) {
                         return a.protectForeignSnapshots == b.protectForeignSnapshots;
                     },
                     [](SchedulePolicy& to, const SchedulePolicy& from) {
                         to.protectForeignSnapshots = from.protectForeignSnapshots;
                     }});
        return f;
    }();
    return all;
}

}  // namespace

ScheduleDraft::ScheduleDraft(const SchedulePolicy& stored)
    : base_(stored), draft_(stored), edited_(fields().size(), false) {}

bool ScheduleDraft::edited(size_t field) const {
    // The mark keeps edits that follow has already seen; the comparison catches those made since.
    return edited_[field] || !fields()[field].same(draft_, base_);
}

// Say the stored keep count is 7 and the user typed 10. If 14 is now stored, the draft keeps 10
// and the field is named. If 10 is stored later, the name goes away, but the field stays marked as
// the user's.
void ScheduleDraft::follow(const SchedulePolicy& stored) {
    const auto& all = fields();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& f = all[i];
        // Marked before base_ moves: a stored value equal to the user's
        // would otherwise make the field look untouched.
        edited_[i] = edited(i);
        if (!edited_[i]) {
            f.copy(draft_, stored);
            changedElsewhere_.removeAll(f.name);
        } else if (f.same(draft_, stored)) {
            // The stored value came to the user's: nothing left to say.
            changedElsewhere_.removeAll(f.name);
        } else if (!f.same(stored, base_) && !changedElsewhere_.contains(f.name)) {
            changedElsewhere_.append(f.name);
        }
    }
    // The fields the sheet does not show travel as stored.
    draft_.tracked = stored.tracked;
    draft_.scheduleDisabledAt = stored.scheduleDisabledAt;
    draft_.cadenceDisabledAt = stored.cadenceDisabledAt;
    // Moved last, since the loop needs the old base to see what the user and the store each
    // changed.
    base_ = stored;
}

// With a base of 7 and a draft of 10, a stored 14 is reported, while 7 or 10 is not: the first is
// no change and the second is what the user wants.
QStringList ScheduleDraft::changedUnder(const SchedulePolicy& stored) const {
    QStringList under;
    const auto& all = fields();
    for (size_t i = 0; i < all.size(); ++i)
        if (edited(i) && !all[i].same(stored, base_) && !all[i].same(stored, draft_)) under.append(all[i].name);
    return under;
}

// Starts from the caller's schedule and not from base_, so values stored since the last follow
// survive in untouched fields.
void ScheduleDraft::applyTo(SchedulePolicy& stored) const {
    const auto& all = fields();
    for (size_t i = 0; i < all.size(); ++i)
        if (edited(i)) all[i].copy(stored, draft_);
}

bool ScheduleDraft::changed() const {
    for (size_t i = 0; i < fields().size(); ++i)
        if (edited(i)) return true;
    return false;
}

QString changedElsewhereText(const QStringList& fields) {
    return "Changed elsewhere while this sheet was open: " + fields.join(", ") +
           ". Save stores the values shown here instead.";
}

}  // namespace tr::app
