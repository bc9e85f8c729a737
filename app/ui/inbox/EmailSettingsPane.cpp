/*
 * Builds the e-mail settings form and keeps it in step with an EmailSettingsModel that it holds by
 * reference, so the model has to outlive the pane. A change in a control goes straight to a model
 * setter. The model's signals lead back to showConfiguration, which writes values into the
 * controls, and to showStatus, which fills the error, delivery and test labels. While
 * showConfiguration runs, showing_ is set and the control handlers do nothing, so that values
 * coming from the model aren't sent back to it as edits.
 */
#include "app/ui/inbox/EmailSettingsPane.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/inbox/EmailSettingsModel.hpp"

namespace tr::app {

namespace {

// Passes the length along because a string_view need not end in a null byte.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QLabel* wrappingPlainLabel(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);  // helper and server texts are shown as sent
    l->setWordWrap(true);
    return l;
}

// The first line is there in any case; the others appear when they have something to tell. With
// nothing sent, two messages pending, no error and no failures, the text is "Nothing sent yet" and
// "Waiting to be sent: 2".
QString deliveryText(const EmailDeliveryStatus& d) {
    QStringList lines;
    lines << (d.lastSentAt ? "Last sent: " + QDateTime::fromSecsSinceEpoch(qint64(d.lastSentAt->unixTime()))
                                                 .toString("yyyy-MM-dd HH:mm")
                           : QString("Nothing sent yet"));
    if (d.pendingCount > 0) lines << QString("Waiting to be sent: %1").arg(d.pendingCount);
    if (d.lastError) lines << "Last error: " + q(*d.lastError);
    if (d.consecutiveFailures > 0) lines << QString("Failed attempts in a row: %1").arg(d.consecutiveFailures);
    return lines.join('\n');
}

}  // namespace

// Every control has to exist before the two show calls at the end, since between them they write
// to all of the fields. The signals are connected after the controls get their ranges and items,
// so none of that setup reaches the model.
EmailSettingsPane::EmailSettingsPane(EmailSettingsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* outer = new QVBoxLayout(this);
    auto* loadRow = new QHBoxLayout;
    loadError_ = wrappingPlainLabel(this);
    loadError_->setObjectName("emailLoadError");
    retry_ = new QPushButton("Try Again", this);
    loadRow->addWidget(loadError_, 1);
    loadRow->addWidget(retry_);
    outer->addLayout(loadRow);

    enabled_ = new QCheckBox("Send e-mail notifications", this);
    outer->addWidget(enabled_);
    auto* form = new QFormLayout;
    outer->addLayout(form);
    scope_ = new QComboBox(this);
    // Items follow the order of kAllEmailScopes, and the index is used in both directions: the
    // handler below looks it up in the array, and showConfiguration casts the enum value to an
    // index. The enum values must therefore count from 0 in array order. The security box works
    // the same way.
    for (auto s : kAllEmailScopes) scope_->addItem(q(displayName(s)));
    form->addRow("Send", scope_);
    recipients_ = new QPlainTextEdit(this);
    recipients_->setPlaceholderText("name@example.com, another@example.com");
    // Three lines of text plus 12 pixels: a line spacing of 16 gives a height of 60.
    recipients_->setFixedHeight(recipients_->fontMetrics().lineSpacing() * 3 + 12);
    form->addRow("Recipients", recipients_);
    host_ = new QLineEdit(this);
    host_->setPlaceholderText("smtp.example.com");
    form->addRow("Mail server", host_);
    port_ = new QSpinBox(this);
    // Lifts the box's initial 0 to 1, which goes unnoticed as valueChanged isn't connected yet.
    port_->setRange(1, 65535);
    // Typed digits are saved once the user is done (Return, leaving the
    // field, or the arrows), never the half-typed "2" of "2525".
    port_->setKeyboardTracking(false);
    form->addRow("Port", port_);
    security_ = new QComboBox(this);
    for (auto s : kAllSMTPSecurities) security_->addItem(q(displayName(s)));
    form->addRow("Security", security_);
    username_ = new QLineEdit(this);
    form->addRow("User name", username_);
    auto* passwordRow = new QHBoxLayout;
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    clear_ = new QPushButton("Clear", this);
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(clear_);
    form->addRow("Password", passwordRow);
    from_ = new QLineEdit(this);
    from_->setPlaceholderText("tessarune@example.com");
    form->addRow("Sender", from_);

    saveError_ = wrappingPlainLabel(this);
    saveError_->setObjectName("emailSaveError");
    QPalette warning = saveError_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x20, 0x20));
    saveError_->setPalette(warning);
    loadError_->setPalette(warning);
    outer->addWidget(saveError_);
    delivery_ = wrappingPlainLabel(this);
    outer->addWidget(delivery_);
    auto* testRow = new QHBoxLayout;
    test_ = new QPushButton("Send Test Email", this);
    busy_ = new QProgressBar(this);
    // An empty range turns the bar into a moving busy sign without a percentage.
    busy_->setRange(0, 0);
    busy_->setMaximumWidth(80);
    busy_->setTextVisible(false);
    testRow->addWidget(test_);
    testRow->addWidget(busy_);
    testRow->addStretch(1);
    outer->addLayout(testRow);
    testResult_ = wrappingPlainLabel(this);
    testResult_->setObjectName("emailTestResult");
    outer->addWidget(testResult_);
    outer->addStretch(1);

    // Edits go to the model; what the model sets comes back without echoing.
    auto guarded = [this](auto fn) {
        // The flag is tested when the signal arrives, not when it is connected, so one wrapper
        // serves for the pane's whole life.
        return [this, fn](auto&&... args) {
            if (!showing_) fn(std::forward<decltype(args)>(args)...);
        };
    };
    connect(enabled_, &QCheckBox::toggled, this, guarded([this](bool on) { model_.setEnabled(on); }));
    connect(scope_, &QComboBox::currentIndexChanged, this,
            guarded([this](int i) { model_.setScope(kAllEmailScopes.at(size_t(i))); }));
    connect(recipients_, &QPlainTextEdit::textChanged, this,
            guarded([this] { model_.setRecipients(recipients_->toPlainText().toStdString()); }));
    connect(host_, &QLineEdit::textChanged, this,
            guarded([this](const QString& t) { model_.setHost(t.toStdString()); }));
    connect(port_, &QSpinBox::valueChanged, this, guarded([this](int v) { model_.setPort(v); }));
    connect(security_, &QComboBox::currentIndexChanged, this,
            guarded([this](int i) { model_.setSecurity(kAllSMTPSecurities.at(size_t(i))); }));
    connect(username_, &QLineEdit::textChanged, this,
            guarded([this](const QString& t) { model_.setUsername(t.toStdString()); }));
    connect(from_, &QLineEdit::textChanged, this,
            guarded([this](const QString& t) { model_.setFromAddress(t.toStdString()); }));
    connect(password_, &QLineEdit::textChanged, this,
            guarded([this](const QString& t) { model_.setPassword(t.toStdString()); }));
    // The buttons need no guard, as filling the controls doesn't click them.
    connect(clear_, &QPushButton::clicked, this, [this] { model_.clearPassword(); });
    connect(retry_, &QPushButton::clicked, this, [this] { model_.load(); });
    connect(test_, &QPushButton::clicked, this, [this] { model_.sendTest(); });

    connect(&model_, &EmailSettingsModel::configurationChanged, this, &EmailSettingsPane::showConfiguration);
    connect(&model_, &EmailSettingsModel::passwordChanged, this, &EmailSettingsPane::showConfiguration);
    connect(&model_, &EmailSettingsModel::statusChanged, this, &EmailSettingsPane::showStatus);
    showConfiguration();
    showStatus();
}

// The controls emit their change signals during the set calls, so the flag has to stay up from the
// first write to the last. A return added in between would leave it up, and every later edit would
// be dropped.
void EmailSettingsPane::showConfiguration() {
    showing_ = true;
    enabled_->setChecked(model_.enabled());
    scope_->setCurrentIndex(int(model_.scope()));
    const QString recipients = q(model_.recipients());
    // Rewriting the same text would move the cursor while the user types.
    if (recipients_->toPlainText() != recipients) recipients_->setPlainText(recipients);
    // Same check as for the recipients: QLineEdit::setText moves the cursor to the end and clears
    // the undo history, even for equal text.
    auto setText = [](QLineEdit* e, const std::string& s) {
        if (e->text() != q(s)) e->setText(q(s));
    };
    setText(host_, model_.host());
    // Clamps in 64 bits before narrowing to int, so a large value can't wrap. A port of 0 shows as
    // 1 and 70000 as 65535; the model keeps its own value, as the guard holds the change back.
    port_->setValue(int(std::clamp<int64_t>(model_.port(), 1, 65535)));
    security_->setCurrentIndex(int(model_.security()));
    setText(username_, model_.username());
    setText(from_, model_.fromAddress());
    setText(password_, model_.password());
    showing_ = false;
}

// Runs without the showing_ flag, because nothing it sets raises a guarded signal; a placeholder
// isn't the field's text.
void EmailSettingsPane::showStatus() {
    password_->setPlaceholderText(model_.hasPassword() ? kStoredPasswordPrompt : "");
    loadError_->setText(model_.loadError() ? q(*model_.loadError()) : QString());
    // Visibility depends on whether an error exists, not on its text, so an empty message still
    // brings up the retry button.
    loadError_->setVisible(model_.loadError().has_value());
    retry_->setVisible(model_.loadError().has_value());
    saveError_->setText(model_.saveError() ? q(*model_.saveError()) : QString());
    saveError_->setVisible(model_.saveError().has_value());
    delivery_->setText(deliveryText(model_.delivery()));
    // The bar runs for saving and testing alike, while the button is blocked by a test alone; a
    // test can be asked for during a save.
    busy_->setVisible(model_.isSaving() || model_.isTesting());
    test_->setEnabled(!model_.isTesting());
    testResult_->setText(model_.testResult() ? q(*model_.testResult()) : QString());
    testResult_->setVisible(model_.testResult().has_value());
    QPalette p = testResult_->palette();
    p.setColor(QPalette::WindowText, model_.testSucceeded() ? QColor(0x1b, 0x7f, 0x3a) : QColor(0xb0, 0x20, 0x20));
    testResult_->setPalette(p);
}

void EmailSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QPointer<EmailSettingsPane> self(this);
    // The callback may run after the pane was hidden or destroyed. The QPointer turns null in the
    // second case, and the visibility check keeps a late load from starting the refresh again
    // after hideEvent has stopped it.
    model_.load([self] {
        if (self && self->isVisible()) self->model_.refreshStatus();
    });
}

void EmailSettingsPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_.stopStatus();
}

}  // namespace tr::app
