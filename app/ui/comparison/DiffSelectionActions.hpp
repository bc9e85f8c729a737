// The comparison window's actions on screen: the inspector column, the
// preview sheet, the folder and save panels, the "Action failed" alert,
// the notice at the bottom (with Cancel while a copy runs) and Space over
// the list and tree. The work itself is ComparisonActions'.
#pragma once

#include <QObject>
#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "app/core/comparison/ComparisonActions.hpp"
#include "app/ui/versions/SteppingPreviewSheet.hpp"

class QLabel;

class QPushButton;
class QWidget;

namespace tr::app {

class DiffInspector;
class DiffTreeOutline;
class DiffFlatList;

class DiffSelectionActions final : public QObject {
    Q_OBJECT
public:
    // `window` is the content the panels, sheet and alert are modal to.
    DiffSelectionActions(QWidget* window, DiffWindowState& state, DiffTreeOutline& outline, DiffFlatList& list,
                         ComparisonActionServices& services, runtime::Clock& clock, PreviewSheetFactory preview);
    ~DiffSelectionActions() override;

    ComparisonActions& actions() { return *actions_; }
    DiffInspector* inspector() const { return inspector_; }
    QWidget* noticeBar() const { return noticeBar_; }
    QLabel* noticeText() const { return noticeText_; }
    QPushButton* cancelButton() const { return cancel_; }
    SteppingPreviewSheet* previewSheet() const { return sheet_; }
    QMessageBox* alert() const { return alert_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showInspector();
    void showPreview();
    void showAlert();
    void showNotice();

    QWidget* window_;
    DiffWindowState& state_;
    PreviewSheetFactory previewFactory_;
    std::unique_ptr<ComparisonActions> actions_;
    DiffInspector* inspector_;
    QWidget* noticeBar_;
    QLabel* noticeText_;
    QPushButton* cancel_;
    QPointer<SteppingPreviewSheet> sheet_;
    QPointer<QMessageBox> alert_;
};

}  // namespace tr::app
