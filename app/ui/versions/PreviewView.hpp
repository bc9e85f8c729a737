// A preview of one file: images, text, PDF documents, audio and video; for
// anything else, and for every failure, the type's icon, name, kind and
// size. The file is read off the GUI thread; the newest path wins.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "app/ui/versions/PreviewContent.hpp"

class QLabel;
class QStackedLayout;
class QPlainTextEdit;
class QMediaPlayer;
class QPdfDocument;
class QPushButton;

namespace tr::app {

class FileIconView;

class PreviewView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);
    ~PreviewView() override;

    // Shows `path` (an empty path clears the view).
    void setPath(const QString& path);
    QString path() const { return path_; }
    // Audio and video start by themselves when on; off by default.
    void setAutostart(bool on) { autostart_ = on; }
    bool autostart() const { return autostart_; }

    // What is on screen; false while the file is being read.
    bool isReady() const { return ready_; }
    PreviewContent::Kind kind() const { return shown_.kind; }
    const PreviewContent& content() const { return shown_; }
    // The page on screen, for tests.
    QWidget* currentPage() const;
    QPlainTextEdit* textView() const { return text_; }
    QLabel* textNote() const { return textNote_; }

signals:
    // The preview of the current path is on screen.
    void ready();

private:
    void display(PreviewContent content);
    void showIcon(const QString& reason);
    void showPdf();
    void showMedia();
    void clearMedia();

    QString path_;
    uint64_t generation_ = 0;
    bool ready_ = true;
    bool autostart_ = false;
    PreviewContent shown_;

    QStackedLayout* pages_ = nullptr;
    QWidget* iconPage_ = nullptr;
    FileIconView* icon_ = nullptr;
    QLabel* iconName_ = nullptr;
    QLabel* iconKind_ = nullptr;
    QLabel* iconSize_ = nullptr;
    QLabel* iconNote_ = nullptr;
    QLabel* image_ = nullptr;
    QWidget* textPage_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* textNote_ = nullptr;
    QWidget* pdfPage_ = nullptr;
    QPdfDocument* pdf_ = nullptr;
    QWidget* mediaPage_ = nullptr;
    QWidget* video_ = nullptr;
    QPushButton* play_ = nullptr;
    QMediaPlayer* player_ = nullptr;
    QLabel* loading_ = nullptr;
};

}  // namespace tr::app
