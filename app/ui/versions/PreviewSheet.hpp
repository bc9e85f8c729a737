// A sheet that previews one file: its name, a button that shows it in the
// file manager, and the preview. Escape and Space close it.
#pragma once

#include <QDialog>

#include <functional>

namespace tr::app {

class PreviewView;

class PreviewSheet : public QDialog {
    Q_OBJECT
public:
    using Reveal = std::function<void(const QString& path)>;
    // `reveal` shows the file in the file manager; the sheet stays open.
    PreviewSheet(const QString& path, Reveal reveal, QWidget* parent = nullptr);

    PreviewView* preview() const { return preview_; }

private:
    PreviewView* preview_ = nullptr;
};

}  // namespace tr::app
