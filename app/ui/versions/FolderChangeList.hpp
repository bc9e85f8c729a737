// Every change inside a folder between two of its states: counts, a text
// filter and one row per change. Sorting and filtering run off the GUI
// thread; the newest filter answer wins. Rows are all one height, so the
// list lays out 250,000 of them without measuring each.
#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/versions/FolderChanges.hpp"
#include "shared/core/Result.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QStackedLayout;
class QHBoxLayout;

namespace tr::app {

class FolderChangeModel;

class FolderChangeList : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, failed, noChanges, rows };

    explicit FolderChangeList(QWidget* parent = nullptr);
    ~FolderChangeList() override;

    // The comparison's answer: sorted off the GUI thread, then shown.
    void showResult(Result<DiffResult> result);
    void setFilterText(const QString& text);

    State state() const { return state_; }
    // The rows on screen, after the filter, in order (for tests).
    std::vector<DiffResult::Row> visibleRows() const;
    QString countsText() const;      // the pills, joined by " · "
    QString truncationText() const;  // empty when the result is whole
    QString messageTitle() const;    // of the loading, failure, empty or no-match view
    QString messageText() const;
    QListView* listView() const { return list_; }
    QLineEdit* filterField() const { return filter_; }
    // True once the rows of the newest filter text are on screen.
    bool isSettled() const { return pendingFilter_ == 0 && sorting_ == false; }

signals:
    // The rows for the newest result and filter text are on screen.
    void settled();

private:
    void sorted(std::shared_ptr<const SortedChanges> changes);
    void refilter();
    void showMessage(State state, const QString& title, const QString& text);
    void showRows(const std::vector<int>& kept);

    State state_ = State::loading;
    std::shared_ptr<const SortedChanges> changes_;
    uint64_t resultGeneration_ = 0;
    uint64_t filterGeneration_ = 0;
    int pendingFilter_ = 0;
    bool sorting_ = false;

    QStackedLayout* pages_ = nullptr;
    QWidget* messagePage_ = nullptr;
    QLabel* messageTitle_ = nullptr;
    QLabel* messageText_ = nullptr;
    QWidget* rowsPage_ = nullptr;
    QHBoxLayout* counts_ = nullptr;
    std::vector<QLabel*> pills_;
    QLabel* truncation_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QStackedLayout* listPages_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* noMatch_ = nullptr;
    FolderChangeModel* model_ = nullptr;
};

}  // namespace tr::app
