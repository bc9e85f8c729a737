/*
 * Shows the licence text, read once from the controller's path, and offers Accept and Quit. The
 * constructor hashes the bytes it reads; that digest both enables Accept and is passed to
 * acceptEULA. An unreadable or empty file leaves it empty, so only Quit can be used. Closing the
 * sheet is left to others.
 */
#include "app/ui/shell/EULAView.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/controller/AppController.hpp"

namespace tr::app {

EULAView::EULAView(AppController& controller, QWidget* parent) : QWidget(parent) {
    setObjectName("EULAView");
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel("Tessarune Licence Agreement", this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    title->setFont(bold);
    layout->addWidget(title);
    auto* lead = new QLabel("Please read the licence agreement. Accept it to use Tessarune.", this);
    lead->setWordWrap(true);
    layout->addWidget(lead);

    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setMinimumSize(560, 360);
    layout->addWidget(text_, 1);

    QByteArray bytes;
    QFile file(QString::fromStdString(controller.eulaPath()));
    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    // The error is tested after the read as well: a read that breaks off returns the bytes it got,
    // and their digest would stand for a partial text.
    if (file.error() == QFileDevice::NoError && !bytes.isEmpty()) {
        // Hashes the raw bytes, since decoding replaces invalid UTF-8 and different files could
        // then look alike.
        digest_ = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
        text_->setPlainText(QString::fromUtf8(bytes));
    } else {
        text_->setPlainText("The licence text could not be read. Reinstall Tessarune to restore it.");
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    quit_ = new QPushButton("Quit", this);
    accept_ = new QPushButton("Accept", this);
    accept_->setDefault(true);
    accept_->setEnabled(!digest_.empty());
    buttons->addWidget(quit_);
    buttons->addWidget(accept_);
    layout->addLayout(buttons);

    // The controller is captured by reference and has to outlive this view.
    connect(accept_, &QPushButton::clicked, this, [this, &controller] { controller.acceptEULA(digest_); });
    connect(quit_, &QPushButton::clicked, this, [&controller] { controller.quitApplication(); });
}

}  // namespace tr::app
