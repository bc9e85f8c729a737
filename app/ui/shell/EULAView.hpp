// The licence sheet: the installed licence text, Accept and Quit. Accept
// records the digest of exactly the text shown, so a text changed on disk
// after it was read is not taken as accepted.
#pragma once

#include <QByteArray>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace tr::app {

class AppController;

class EULAView : public QWidget {
    Q_OBJECT
public:
    explicit EULAView(AppController& controller, QWidget* parent = nullptr);

    QPlainTextEdit* text() const { return text_; }
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* quitButton() const { return quit_; }
    // Lower-case hex SHA-256 of the bytes shown; empty when none could be read.
    const std::string& shownDigest() const { return digest_; }

private:
    QPlainTextEdit* text_;
    QPushButton* accept_;
    QPushButton* quit_;
    std::string digest_;
};

}  // namespace tr::app
