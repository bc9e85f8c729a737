// The Temporal Search palette: a small window above the others, 640 wide,
// as tall as its content, centred on the screen under the pointer. Up,
// Down, Escape and Return act on its field; Ctrl+R restores a copy of the
// hit under the pointer. Hidden, it stops its search and gives up its mounts.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/core/search/TemporalSearchModel.hpp"
#include "app/ui/versions/PreviewSheet.hpp"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QScrollArea;

namespace tr::app {

class TemporalHitRow;

class TemporalSearchWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 640;
    static constexpr int kListLimit = 420;

    // `reveal` shows a previewed file in the file manager.
    TemporalSearchWindow(TemporalSearchServices services, std::function<void(const QString&)> reveal,
                         QWidget* parent = nullptr);
    ~TemporalSearchWindow() override;

    TemporalSearchModel& model() { return *model_; }
    QLineEdit* field() const { return field_; }
    QListWidget* list() const { return list_; }
    QWidget* scopeRow() const { return scope_; }
    QWidget* emptyState() const { return empty_; }
    QLabel* footerIcon() const { return footerIcon_; }
    QLabel* footerText() const { return footerText_; }
    QWidget* legend() const { return legend_; }
    QProgressBar* spinner() const { return spinner_; }
    QAction* restoreAction() const { return restoreHovered_; }
    PreviewSheet* previewSheet() const { return preview_; }
    TemporalHitRow* rowAt(int index) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuildScope();
    void rebuildRows();
    void syncSelection();
    void syncMiddle();
    void syncFooter();
    void showPreview(const QString& path);

    std::unique_ptr<TemporalSearchModel> model_;
    std::function<void(const QString&)> reveal_;
    QScrollArea* scopeArea_ = nullptr;
    QWidget* scope_ = nullptr;
    QLineEdit* field_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QWidget* resultsDivider_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* footerIcon_ = nullptr;
    QLabel* footerText_ = nullptr;
    QWidget* legend_ = nullptr;
    QAction* restoreHovered_ = nullptr;
    QPointer<TemporalHitRow> hovered_;
    QPointer<PreviewSheet> preview_;
    bool syncingSelection_ = false;
};

}  // namespace tr::app
