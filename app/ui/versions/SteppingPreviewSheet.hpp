// What a window needs of the preview sheet, without linking the preview's
// PDF and media libraries: the sheet comes from a factory the program gives.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

namespace tr::app {

class SteppingPreviewSheet : public QDialog {
public:
    using QDialog::QDialog;
    // Shows another file in the same sheet.
    virtual void setPath(const QString& path) = 0;
    virtual QString path() const = 0;
    // While the window opens the next item: the old one is hidden, not shown stale.
    virtual void setLoading(bool on) = 0;
    virtual bool isLoading() const = 0;
    // Up and Down: -1 and +1.
    std::function<void(int step)> onStep;
};

// `reveal` shows the sheet's file in the file manager.
using PreviewSheetFactory = std::function<SteppingPreviewSheet*(
    const QString& path, std::function<void(const QString& path)> reveal, QWidget* parent)>;

}  // namespace tr::app
