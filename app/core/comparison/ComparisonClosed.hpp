// Said when a comparison window closes and after a comparison that indexed
// snapshots as it ran: the snapshot tables read the indexed XIDs again.
// One object for the process, GUI thread only.
#pragma once

#include <QObject>

namespace tr::app {

class ComparisonClosed : public QObject {
    Q_OBJECT
public:
    static ComparisonClosed& shared();
    void post() { emit closed(); }
signals:
    void closed();
};

}  // namespace tr::app
