// The schedule sheet's edits against the stored schedule under them. The
// sheet follows the stored schedule while it is open: a field the user has
// not touched takes each newer stored value, a field the user changed keeps
// the user's value, and where the stored value of such a field changed too
// the sheet says so before anything is saved. Save writes only the fields
// the user changed, onto the schedule stored then. A field once changed
// stays the user's for the sheet's life, also while the stored value
// happens to equal the user's: a later stored change to it is named, never
// taken silently.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "shared/rules/SchedulePolicy.hpp"

namespace tr::app {

class ScheduleDraft {
public:
    explicit ScheduleDraft(const SchedulePolicy& stored);

    const SchedulePolicy& draft() const { return draft_; }
    SchedulePolicy& draft() { return draft_; }
    // The stored schedule the untouched fields show.
    const SchedulePolicy& base() const { return base_; }

    // A newer stored schedule (as in force): untouched fields take it.
    void follow(const SchedulePolicy& stored);
    // Fields the user changed whose stored value changed too, by their
    // names in the sheet; empty when none.
    const QStringList& changedElsewhere() const { return changedElsewhere_; }
    // Fields the user changed whose stored value in `stored` is neither the
    // one the sheet last showed nor the user's: the sheet has not said so
    // yet, and nothing may be written over them.
    QStringList changedUnder(const SchedulePolicy& stored) const;
    // Writes the fields the user changed onto `stored`; every other field
    // stays as stored.
    void applyTo(SchedulePolicy& stored) const;
    bool changed() const;

private:
    // Whether the user changed the field: marked when seen differing from
    // the stored value, and kept until the sheet closes.
    bool edited(size_t field) const;

    SchedulePolicy base_;
    SchedulePolicy draft_;
    std::vector<bool> edited_;  // by field, as the sheet last followed
    QStringList changedElsewhere_;
};

// "Changed elsewhere while this sheet was open: Daily keep count. Save
// stores the values shown here instead."
QString changedElsewhereText(const QStringList& fields);

}  // namespace tr::app
