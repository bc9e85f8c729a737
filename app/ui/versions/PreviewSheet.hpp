// A sheet that previews one file: its name, a button that shows it in the
// file manager, and the preview. Escape and Space close it; Up and Down ask
// the window for the previous and the next item.
#pragma once

#include <functional>

#include "app/ui/versions/SteppingPreviewSheet.hpp"

class QLabel;

namespace tr::app {

class MiddleElidedLabel;
class PreviewView;

class PreviewSheet : public SteppingPreviewSheet {
    Q_OBJECT
public:
    using Reveal = std::function<void(const QString& path)>;
    // `reveal` shows the file in the file manager; the sheet stays open.
    // With `autostart`, audio and video play at once.
    PreviewSheet(const QString& path, Reveal reveal, QWidget* parent = nullptr, bool autostart = false);

    PreviewView* preview() const { return preview_; }
    QWidget* loadingLayer() const { return loading_; }

    void setPath(const QString& path) override;
    QString path() const override { return path_; }
    void setLoading(bool on) override;
    bool isLoading() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString path_;
    MiddleElidedLabel* name_ = nullptr;
    PreviewView* preview_ = nullptr;
    QWidget* loading_ = nullptr;
};

}  // namespace tr::app
