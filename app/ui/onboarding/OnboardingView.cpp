/*
 * Builds the setup assistant's window and keeps it in step with an OnboardingModel, which holds
 * the state and takes the decisions. The constructor makes all five pages up front, puts them in
 * one stack inside a scroll area, then connects buttons to model calls and model signals to the
 * refresh functions. A click therefore changes nothing here directly: the model reacts and
 * signals, and refresh() reads it again and rewrites texts, visibility and enabled states. Beside
 * that, show and hide events and page changes run through pageDidChange(), which tells the model
 * which page is entered or left. makeOnboardingView() at the end creates host, model and window
 * and sets who owns whom.
 */
#include "app/ui/onboarding/OnboardingView.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/core/controller/AppControllerOnboardingHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/HorizontalDivider.hpp"
#include "app/ui/onboarding/OnboardingBlocks.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

// Declared by hand, so a change of its parameters must be repeated here, or the program no longer
// links.
QIcon volumeIcon(const volumes::APFSVolume& volume);  // VolumeDetailPane.cpp

using namespace onboarding;
using K = OnboardingPageKind;

namespace {

// Labels wrap unless the caller turns that off again, as is done for status texts that must stay
// on one line or arrive already cut. A primary tint is skipped, which leaves the label with the
// text colour of its palette.
QLabel* pageLabel(const QString& s, Type type, Tint tint, QWidget* parent, bool bold = false) {
    auto* l = plainLabel(s, parent);
    l->setFont(typeFont(type, bold));
    l->setWordWrap(true);
    if (tint != Tint::primary) setTint(l, tint);
    return l;
}

QProgressBar* busy(QWidget* parent) {
    auto* b = new QProgressBar(parent);
    // An empty range, minimum and maximum both 0, makes Qt draw a moving busy bar instead of a
    // percentage.
    b->setRange(0, 0);
    b->setTextVisible(false);
    b->setFixedSize(36, 10);
    return b;
}

// Installs the layout on w, so w must not have one yet. Zero margins let nested columns line up;
// the spacing is the gap between items only.
QVBoxLayout* column(QWidget* w, int spacing) {
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(spacing);
    return v;
}

QPushButton* largeButton(const QString& symbol, const QString& title, bool prominent, QWidget* parent) {
    auto* b = new QPushButton(symbolIcon(symbol), title, parent);
    b->setMinimumHeight(30);
    b->setAutoDefault(false);
    if (prominent) {
        // Works on a copy of the button's own palette, so the roles not named here stay as they
        // were. The text takes HighlightedText, the role meant to be read on a highlight colour.
        QPalette p = b->palette();
        p.setColor(QPalette::Button, tintColor(Tint::accent, b));
        p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
        b->setPalette(p);
    }
    return b;
}

// The little "This Mac" capsule.
QLabel* badge(const QString& s, QWidget* parent) {
    auto* l = plainLabel(s, parent);
    l->setFont(typeFont(Type::caption2, true));
    const QColor acc = accent(parent);
    // Each arg() fills the lowest-numbered place still open, so the calls must stay in the order
    // name, red, green, blue. The alpha counts to 255: 38 is about 15 percent. The colour is
    // written into the string now and does not follow a later palette change.
    l->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,38); border-radius: 7px; "
                             "padding: 1px 5px; }")
                         .arg(acc.name())
                         .arg(acc.red())
                         .arg(acc.green())
                         .arg(acc.blue()));
    return l;
}

}  // namespace

// Lays the text out at the given width to find where it would wrap. Text that fits comes back
// unchanged, with no breaks added; longer text comes back with explicit line breaks and an
// ellipsis at the end. With lines = 2 and a text that wraps into five, the first line is kept and
// lines two to five are joined and cut to one. lines must be at least 1, because the last kept
// line is looked up at index lines - 1.
QString OnboardingView::cutToLines(const QString& s, const QFont& f, int width, int lines) {
    QTextLayout layout(s, f);
    QTextOption option;
    // Falls back to breaking inside a word, so a long path or identifier without spaces still
    // stays within the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> spans;  // start, length
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width has to be set before the length is read, since it decides how many characters
        // the line takes. createLine() returns an invalid line once the text is used up, which
        // ends the loop.
        line.setLineWidth(width);
        spans.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Past this test there are more spans than lines, so the lookups below stay within the vector.
    if (int(spans.size()) <= lines) return s;
    QStringList kept;
    // Copies all but the last permitted line: for lines = 3 it runs for 0 and 1. Trimming drops
    // the space at which the line was broken.
    for (int i = 0; i + 1 < lines; ++i) kept << s.mid(spans[size_t(i)].first, spans[size_t(i)].second).trimmed();
    // The last line takes the rest, cut with an ellipsis.
    const QString rest = s.mid(spans[size_t(lines - 1)].first).simplified();
    // The rest has been reduced to single spaces first, because elidedText() measures one line and
    // a break left inside it would upset the cut.
    kept << QFontMetrics(f).elidedText(rest, Qt::ElideRight, width);
    return kept.join('\n');
}

// The order is widgets, then connections, then a first fill by hand, because rebuildVolumeRows()
// and refresh() write to widgets made on the way. The model is kept by reference and must still be
// alive when the destructor runs.
OnboardingView::OnboardingView(OnboardingModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("onboarding");
    setWindowTitle("Setup Assistant");
    // The window cannot grow with its content, so a page taller than the room left over scrolls in
    // scroll_.
    setFixedSize(kSide, kSide);
    auto* root = column(this, 0);

    // Heading.
    auto* heading = new QWidget(this);
    auto* h = new QHBoxLayout(heading);
    h->setContentsMargins(20, 20, 20, 20);
    h->setSpacing(14);
    icon_ = new QLabel(heading);
    icon_->setFixedSize(30, 30);
    icon_->setAlignment(Qt::AlignCenter);
    h->addWidget(icon_);
    auto* titles = new QWidget(heading);
    auto* tv = column(titles, 2);
    title_ = pageLabel("", Type::title2, Tint::primary, titles, true);
    title_->setObjectName("pageTitle");
    subtitle_ = pageLabel("", Type::callout, Tint::secondary, titles);
    subtitle_->setObjectName("pageSubtitle");
    tv->addWidget(title_);
    tv->addWidget(subtitle_);
    h->addWidget(titles, 1);
    root->addWidget(heading);

    capsules_ = new StepCapsules(this);
    root->addWidget(capsules_);
    root->addWidget(horizontalDivider(this));

    // The stack, the pages and the holder are created without a parent; addWidget() and
    // setWidget() take them over below.
    stack_ = new QStackedWidget;
    // refresh() looks the page up by kind with at(), which throws if there is no entry. A new page
    // kind that the model can return needs its widget registered here.
    pages_[K::welcome] = buildWelcome();
    pages_[K::helper] = buildHelperCard();
    pages_[K::fullDiskAccess] = buildAccessCard();
    pages_[K::finder] = buildExtensionCard();
    pages_[K::allSet] = buildFeatures();
    // The order in the stack has no meaning, since refresh() selects a page by its widget and not
    // by index.
    for (auto& [kind, w] : pages_) stack_->addWidget(w);
    auto* holder = new QWidget;
    auto* hv = new QVBoxLayout(holder);
    hv->setContentsMargins(20, 20, 20, 20);
    hv->addWidget(stack_);
    // Takes up the spare height, so a short page sits at the top of the scroll area instead of
    // being spread over it.
    hv->addStretch(1);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the holder follow the width of the viewport, which is what makes the labels wrap. With
    // the horizontal bar off, text that ran wider could not be reached.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(holder);
    root->addWidget(scroll_, 1);
    root->addWidget(horizontalDivider(this));

    // Navigation.
    auto* nav = new QWidget(this);
    auto* n = new QHBoxLayout(nav);
    n->setContentsMargins(20, 14, 20, 14);
    close_ = new QPushButton(nav);
    close_->setObjectName("closeOrQuit");
    close_->setFlat(true);
    close_->setAutoDefault(false);
    close_->setCursor(Qt::PointingHandCursor);
    {
        QPalette p = close_->palette();
        p.setColor(QPalette::ButtonText, tintColor(Tint::accent, close_));
        close_->setPalette(p);
    }
    back_ = new QPushButton("Back", nav);
    back_->setAutoDefault(false);
    // Back's key works from any part of the page, as long as Back shows.
    auto* backKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), this);
    backKey->setObjectName("backShortcut");
    // The shortcut belongs to the window and so is live on every page. refresh() hides the button
    // on step 0, and testing it here gives the key the same limit without a second copy of the
    // rule.
    connect(backKey, &QShortcut::activated, this, [this] {
        if (back_->isVisible()) model_.back();
    });
    next_ = new QPushButton("Next", nav);
    done_ = new QPushButton("Done", nav);
    applying_ = busy(nav);
    n->addWidget(close_);
    n->addStretch(1);
    n->addWidget(back_);
    n->addWidget(applying_);
    n->addSpacing(4);
    n->addWidget(next_);
    n->addWidget(done_);
    root->addWidget(nav);

    connect(close_, &QPushButton::clicked, &model_, &OnboardingModel::closeOrQuit);
    connect(back_, &QPushButton::clicked, &model_, &OnboardingModel::back);
    connect(next_, &QPushButton::clicked, &model_, &OnboardingModel::next);
    // The kind of walk is asked at the click and not when the window is built, so the answer is
    // the current one. A repair walk is merely dismissed; a full walk goes through finish(),
    // during which the page can show the busy bar.
    connect(done_, &QPushButton::clicked, this, [this] {
        if (model_.host().isRepairWalk())
            model_.dismiss();
        else
            model_.finish();
    });

    // The braced list works because the four signals have the same member function type; one with
    // other parameters would need its own connect().
    for (auto signal : {&OnboardingModel::stepChanged, &OnboardingModel::applyingChanged,
                        &OnboardingModel::extensionStateChanged, &OnboardingModel::hostChanged})
        connect(&model_, signal, this, &OnboardingView::refresh);
    // hostChanged drives both functions, while choicesChanged affects nothing but the volume rows.
    // Frequent calls are cheap, because rebuildVolumeRows() stops early when the rows would come
    // out the same.
    connect(&model_, &OnboardingModel::hostChanged, this, &OnboardingView::rebuildVolumeRows);
    connect(&model_, &OnboardingModel::choicesChanged, this, &OnboardingView::rebuildVolumeRows);
    // The login item has its own signals, and the helper card is where its state is shown, so
    // these go to that card's refresh alone.
    auto& login = model_.loginItem();
    connect(&login, &LoginItemManager::isEnabledChanged, this, &OnboardingView::refreshHelperCard);
    connect(&login, &LoginItemManager::lastErrorChanged, this, &OnboardingView::refreshHelperCard);
    // Signals report later changes only, so the first state is read here. pageDidChange() at the
    // end of refresh() has no effect until showEvent() sets visible_, and showEvent() then calls
    // it again.
    rebuildVolumeRows();
    refresh();
}

OnboardingView::~OnboardingView() {
    // Covers a window destroyed while still shown: once this body has run, a hide event no longer
    // reaches this class's hideEvent(). hideEvent() clears visible_, so the model is not told
    // twice.
    if (visible_) model_.windowHidden();
}

// ---- Pages ----

QWidget* OnboardingView::buildWelcome() {
    // Nothing on this page is kept in a member, so its texts stay as built and refresh() touches
    // only its size policy.
    auto* w = new QWidget;
    auto* v = column(w, 18);
    auto* intro = new QWidget(w);
    auto* ih = new QHBoxLayout(intro);
    ih->setContentsMargins(0, 0, 0, 0);
    ih->setSpacing(14);
    // Top alignment keeps the symbol beside the heading; otherwise it would sink to the middle of
    // the wrapped text.
    ih->addWidget(symbolLabel("arrow.uturn.backward.circle.fill", 28, intro), 0, Qt::AlignTop);
    auto* it = new QWidget(intro);
    auto* itv = column(it, 6);
    itv->addWidget(pageLabel("Tessarune is Undo for your btrfs volumes.", Type::title3, Tint::primary, it, true));
    itv->addWidget(pageLabel("It keeps versions of your files using btrfs snapshots. When you delete the wrong thing or a "
                        "change goes bad, you can go back to an earlier version in seconds, from your file manager or "
                        "the app.",
                        Type::callout, Tint::secondary, it));
    ih->addWidget(it, 1);
    v->addWidget(intro);
    v->addWidget(horizontalDivider(w));
    v->addWidget(pageLabel("How btrfs snapshots work", Type::headline, Tint::primary, w));

    // The stacked cards, drawn.
    class Cards : public QWidget {
    public:
        using QWidget::QWidget;
        // The height is 90 for the front card, 16 for the two cards behind it at 8 each, and 24
        // for a margin of 12 above and below: 130 in all.
        QSize sizeHint() const override { return {260, 90 + 16 + 24}; }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor acc = accent(this);
            // The 10 added to the left edge balances the cards that stick out behind. In a width
            // of 400 the front card runs from 110 to 310 and the rearmost from 90 to 290, so the
            // pile spans 90 to 310, centred on 200.
            QRectF front(width() / 2.0 - 100 + 10, 12 + 16, 200, 90);
            // Goes from back to front so that nearer cards cover farther ones. Only 2 and 1 are
            // drawn in the loop; at 0 it stops, because the front card is drawn below with its own
            // shadow and an opaque fill.
            for (int i = 2; i >= 0; --i) {
                QRectF r = front.translated(-10.0 * i, -8.0 * i);
                if (i == 0) break;
                // The rearmost card gets the stronger fill: 0.2 for i = 2 against 0.15 for i = 1.
                p.setBrush(withAlpha(acc, 0.1 + 0.05 * i));
                p.setPen(QPen(withAlpha(acc, 0.35), 1));
                p.drawRoundedRect(r, 10, 10);
            }
            // A faint shadow, black at 25 of 255, set 2 lower than the card. It has to come before
            // the card, whose fill then covers all but the lower edge.
            p.setBrush(QColor(0, 0, 0, 25));
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(front.translated(0, 2), 10, 10);
            p.setBrush(palette().color(QPalette::Base));
            p.setPen(QPen(acc, 1.5));
            p.drawRoundedRect(front, 10, 10);
            symbolIcon("camera.aperture").paint(&p, QRect(int(front.left()) + 12, int(front.center().y()) - 14, 28, 28));
            p.setPen(palette().color(QPalette::WindowText));
            p.setFont(typeFont(Type::headline));
            // The text starts after a margin of 12, the symbol of 28 and a gap of 12, which is 52
            // into the card. With a text width of 140 that leaves 8 before the right edge at 200.
            const int tx = int(front.left()) + 12 + 28 + 12;
            p.drawText(QRect(tx, int(front.center().y()) - 18, 140, 18), Qt::AlignLeft | Qt::AlignBottom,
                       "Snapshot");
            p.setFont(typeFont(Type::caption2));
            p.setPen(secondary(this));
            p.drawText(QRect(tx, int(front.center().y()) + 2, 140, 16), Qt::AlignLeft | Qt::AlignTop,
                       "Frozen view of the volume");
        }
    };
    v->addWidget(new Cards(w));

    auto* facts = new QWidget(w);
    auto* fv = column(facts, 12);
    const char* const rows[][3] = {
        {"camera", "Fast and free to create",
         "A snapshot records how a volume looks at one moment. Nothing is copied when you take it, so it is almost "
         "instant and uses very little space at first."},
        {"internaldrive", "Stored on the same disk",
         "Snapshots sit next to your files. That is why they are quick to make and restore, and also why they cannot "
         "protect you if the drive fails."},
        {"chart.bar.doc.horizontal", "They can use space over time",
         "Deleting a file does not free its space while a snapshot still holds it. The Private Size column shows how "
         "much you get back by removing a snapshot, and Tessarune prunes old ones for you."},
        {"externaldrive.badge.checkmark", "btrfs volumes only",
         "Snapshots are a btrfs feature, so Tessarune works on writable btrfs volumes like your computer's built-in "
         "storage. Other volumes, such as ext4, are listed but cannot hold snapshots; exFAT and network drives do not "
         "appear."},
    };
    for (const auto& r : rows) fv->addWidget(featureRow(r[0], r[1], r[2], facts));
    v->addWidget(facts);
    v->addWidget(horizontalDivider(w));
    v->addWidget(new CalloutCard(
        "exclamationmark.triangle.fill", tintColor(Tint::orange, w), "Tessarune is not a backup.",
        {"Snapshots are stored on the same disk as your files. If this computer's drive fails, gets erased, or the computer is "
         "lost or stolen, the snapshots go with it.",
         "Keep a real backup as well, such as a backup tool writing to an external drive or a cloud copy. Tessarune is a fast "
         "way to undo mistakes. It does not replace a backup."},
        w));
    v->addWidget(new CalloutCard("bolt.fill", accent(w), "Why it still helps",
                                 {"Backups run on a schedule and restore whole files or folders. Tessarune is instant "
                                  "and precise. It catches the small mistakes that happen between backups and lets "
                                  "you pick the exact version to restore."},
                                 w));
    v->addStretch(1);
    return w;
}

QWidget* OnboardingView::buildHelperCard() {
    // The parts that change later are kept in helper_; the labels created empty here get their
    // text from refreshHelperCard(), which the constructor reaches before the window can be shown.
    auto* w = new QWidget;
    auto* v = column(w, 14);
    v->addWidget(new CalloutCard(
        "checkmark.shield", accent(w), "What the helper does",
        {"Working with btrfs snapshots needs system-level access, so Tessarune installs a small background service to "
         "do it for you.",
         "The service only responds to Tessarune's own installed programs, over a local socket that checks who "
         "connects. It opens no network ports and accepts no remote commands.",
         "Your files stay on this computer. It sends nothing anywhere except the email notices you set up in "
         "Settings, Notifications. You can remove it any time from Assistant, then Uninstall and Disable "
         "Tessarune\u2026"},
        w));
    // Created even though it is hidden just below, because refreshHelperCard() calls
    // setHighlightOn() on it without testing for null.
    helper_.illustration = new SettingsIllustration(SettingsIllustration::Kind::loginItems, w);
    v->addWidget(helper_.illustration);
    // A drawing of a settings window Linux does not have would send the user looking for it.
    helper_.illustration->setVisible(false);
    // The steps are one widget, so the refresh can hide the whole list at once when the helper
    // runs.
    helper_.steps = numberedSteps({"Tessarune is registering the helper with the system for you.",
                                   "Your system asks for an administrator's password to install it.",
                                   "Enter it. If you dismissed the prompt, choose Try again."},
                                  w);
    v->addWidget(helper_.steps);

    auto* row = new QWidget(w);
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(10);
    helper_.registerButton = largeButton("arrow.clockwise", "Try again", false, row);
    helper_.openLoginItems = largeButton("arrow.up.right.square", "Open Autostart Folder", true, row);
    rh->addWidget(helper_.registerButton);
    rh->addWidget(helper_.openLoginItems);
    rh->addStretch(1);
    // Busy bar and text share a container so that they appear and vanish together. It sits in the
    // same row as the status icon and text, and refreshHelperCard() shows either the one or the
    // other.
    helper_.activity = new QWidget(row);
    auto* ah = new QHBoxLayout(helper_.activity);
    ah->setContentsMargins(0, 0, 0, 0);
    ah->setSpacing(6);
    ah->addWidget(busy(helper_.activity));
    helper_.activityText = pageLabel("", Type::callout, Tint::secondary, helper_.activity);
    helper_.activityText->setWordWrap(false);
    ah->addWidget(helper_.activityText);
    rh->addWidget(helper_.activity);
    helper_.statusIcon = new QLabel(row);
    helper_.statusIcon->setFixedSize(16, 16);
    helper_.status = pageLabel("", Type::callout, Tint::secondary, row);
    helper_.status->setObjectName("helperStatus");
    helper_.status->setWordWrap(false);  // a failure comes cut to two lines
    rh->addWidget(helper_.statusIcon);
    rh->addWidget(helper_.status);
    v->addWidget(row);
    v->addWidget(horizontalDivider(w));

    auto* box = new QFrame(w);
    box->setObjectName("loginBox");
    const QColor sec = secondary(w);
    // The selector names this one frame. A plain QFrame rule would also match the labels inside,
    // since QLabel derives from QFrame, and would give each its own border. The places 1 to 3
    // occur twice, and each arg() fills both.
    box->setStyleSheet(QString("QFrame#loginBox { background: rgba(%1,%2,%3,18); border: 0.5px solid rgba(%1,%2,%3,46); "
                               "border-radius: 8px; }")
                           .arg(sec.red())
                           .arg(sec.green())
                           .arg(sec.blue()));
    auto* bh = new QHBoxLayout(box);
    bh->setContentsMargins(12, 12, 12, 12);
    auto* labels = new QWidget(box);
    auto* lv = column(labels, 2);
    lv->addWidget(pageLabel("Open Tessarune at login", Type::callout, Tint::primary, labels, true));
    lv->addWidget(pageLabel("Recommended so Tessarune starts when you sign in and keeps its tray status and snapshot "
                       "history current. You can turn this off, and snapshots still run in the background either "
                       "way. Change it any time here or in your desktop's autostart settings.",
                       Type::caption, Tint::secondary, labels));
    bh->addWidget(labels, 1);
    helper_.loginSwitch = new QCheckBox(box);
    helper_.loginSwitch->setObjectName("loginSwitch");
    // The box has no text of its own and its caption is a separate label, so a screen reader would
    // have nothing to say without this name.
    helper_.loginSwitch->setAccessibleName("Open Tessarune at login");
    bh->addWidget(helper_.loginSwitch, 0, Qt::AlignVCenter);
    v->addWidget(box);

    // Registering the helper and setting the login item fail independently, so each has its own
    // label and both can show at once.
    helper_.loginError = pageLabel("", Type::caption, Tint::orange, w);
    helper_.registerError = pageLabel("", Type::caption, Tint::orange, w);
    v->addWidget(helper_.loginError);
    v->addWidget(helper_.registerError);

    connect(helper_.registerButton, &QPushButton::clicked, &model_, &OnboardingModel::tryAgain);
    connect(helper_.openLoginItems, &QPushButton::clicked, &model_, &OnboardingModel::openLoginItems);
    // clicked comes from the user's action, not from setChecked(), so refreshHelperCard() can set
    // the box from the model without sending the value back as a new choice.
    connect(helper_.loginSwitch, &QCheckBox::clicked, this, [this](bool on) { model_.setLoginItemEnabled(on); });
    v->addStretch(1);
    return w;
}

QWidget* OnboardingView::buildAccessCard() {
    // Built like the helper card: the changing parts go to access_, and refreshAccessCard() sets
    // them from the single question whether access is granted.
    auto* w = new QWidget;
    auto* v = column(w, 14);
    v->addWidget(new CalloutCard(
        "lock.shield", accent(w), "Why Tessarune needs this",
        {"Your system keeps some file details behind administrator access. Tessarune reads them to see what changed between "
         "snapshots and build your version history. Without it, Tessarune cannot index your volumes.",
         "It reads these details only to build your history, and only on this computer. Tessarune has no account and no "
         "servers. Nothing leaves this computer unless you later set up email notifications, which go only to a mail "
         "server you choose. Uninstalling Tessarune from the Assistant menu ends this access."},
        w));
    access_.illustration = new SettingsIllustration(SettingsIllustration::Kind::fullDiskAccess, w);
    v->addWidget(access_.illustration);
    access_.illustration->setVisible(false);
    access_.steps = numberedSteps({"Tessarune is opening Full Disk Access for you.",
                                   "Find Tessarune in the list. Use the plus button to add it if it is missing.",
                                   "Turn its switch on. This step ticks itself the moment you do."},
                                  w);
    v->addWidget(access_.steps);
    auto* row = new QWidget(w);
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(10);
    access_.open = largeButton("arrow.up.right.square", "Open Full Disk Access", true, row);
    access_.recheck = largeButton("arrow.clockwise", "Re-check", false, row);
    // A button that opens nothing is not offered.
    access_.open->setVisible(model_.canOpenFullDiskAccess());
    rh->addWidget(access_.open);
    rh->addWidget(access_.recheck);
    rh->addStretch(1);
    // The granted icon and text and the waiting bar occupy one place in the row. They are all
    // created here, and refreshAccessCard() shows one side or the other.
    access_.grantedIcon = symbolLabel("checkmark.circle.fill", 16, row);
    rh->addWidget(access_.grantedIcon);
    access_.granted = pageLabel("Granted", Type::callout, Tint::green, row);
    access_.granted->setObjectName("accessGranted");
    access_.waiting = new QWidget(row);
    auto* wh = new QHBoxLayout(access_.waiting);
    wh->setContentsMargins(0, 0, 0, 0);
    wh->setSpacing(6);
    wh->addWidget(busy(access_.waiting));
    wh->addWidget(pageLabel(QString::fromUtf8("Waiting for access\u2026"), Type::callout, Tint::secondary, access_.waiting));
    rh->addWidget(access_.granted);
    rh->addWidget(access_.waiting);
    v->addWidget(row);
    // Neither button changes the card itself. What it shows comes from hasFullDiskAccess() at the
    // next refresh.
    connect(access_.open, &QPushButton::clicked, &model_, &OnboardingModel::openFullDiskAccess);
    connect(access_.recheck, &QPushButton::clicked, &model_, &OnboardingModel::recheckAccess);
    v->addStretch(1);
    return w;
}

QWidget* OnboardingView::buildExtensionCard() {
    auto* w = new QWidget;
    auto* v = column(w, 14);
    v->addWidget(pageLabel("Tessarune adds a file manager extension so your snapshots are one right-click away:", Type::callout,
                      Tint::secondary, w));
    auto* features = new QWidget(w);
    auto* fv = column(features, 10);
    fv->addWidget(featureRow("clock.arrow.circlepath", "Restore Previous Version",
                             "Right-click a file or folder to see its history and go back to an earlier version.",
                             features));
    fv->addWidget(featureRow("camera.aperture", "Create Safety Snapshot",
                             "Take a quick checkpoint of a volume before a risky change, without opening the app.",
                             features));
    fv->addWidget(featureRow("circle.circle", "History and change badges",
                             "Optional badges mark items that have history (green) or changed since the last snapshot "
                             "(orange). Turn them on in Tessarune Settings.",
                             features));
    v->addWidget(features);
    v->addWidget(numberedSteps(
        {"Tessarune's set-up (scripts/setup.sh) links the extension into Nautilus (GNOME Files).",
         "If it is not enabled, run the set-up again as root. Then restart Nautilus once (nautilus --quit) so it "
         "loads the extension.",
         "Then right-click any file or folder to use it."},
        w));
    auto* row = new QWidget(w);
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(10);
    // A local variable is enough, because the button is not changed after this function; the icon
    // and state text further down are members since refreshExtensionCard() rewrites them.
    auto* open = largeButton("arrow.up.right.square", "Open Extensions Settings", true, row);
    open->setObjectName("openExtensionSettings");
    // Nautilus has no settings page for extensions: no button that does nothing.
    open->setVisible(model_.canOpenExtensionSettings());
    rh->addWidget(open);
    rh->addStretch(1);
    extensionIcon_ = new QLabel(row);
    extensionIcon_->setFixedSize(16, 16);
    rh->addWidget(extensionIcon_);
    extensionState_ = pageLabel("", Type::callout, Tint::secondary, row);
    extensionState_->setObjectName("extensionState");
    extensionState_->setWordWrap(false);
    rh->addWidget(extensionState_);
    v->addWidget(row);
    connect(open, &QPushButton::clicked, &model_, &OnboardingModel::openExtensionSettings);
    v->addStretch(1);
    return w;
}

QWidget* OnboardingView::buildFeatures() {
    // Most of this page is fixed text. The volume block is filled by rebuildVolumeRows(), which
    // shows either noVolumes_ or volumeList_, never both.
    auto* w = new QWidget;
    auto* v = column(w, 18);
    auto* list = new QWidget(w);
    auto* lv = column(list, 12);
    lv->addWidget(pageLabel("What you can do with Tessarune", Type::headline, Tint::primary, list));
    const char* const rows[][3] = {
        {"clock.arrow.circlepath", "Version control for your files",
         "Browse every file and folder as it was in past snapshots, including ones you deleted, and restore any "
         "version with one click."},
        {"rectangle.split.2x1", "Compare snapshots",
         "Pick two snapshots and see exactly what was added, changed, or removed between them."},
        {"clock.badge.checkmark", "Restore from your file manager",
         "Right-click a file to restore an earlier version without leaving your file manager."},
        {"menubar.arrow.up.rectangle", "Always within reach",
         "A tray icon keeps snapshot status, disk usage, and quick actions close at hand."},
    };
    for (const auto& r : rows) lv->addWidget(featureRow(r[0], r[1], r[2], list));
    v->addWidget(list);
    v->addWidget(horizontalDivider(w));

    auto* block = new QWidget(w);
    auto* bv = column(block, 10);
    bv->addWidget(pageLabel("Turn on automatic snapshots", Type::headline, Tint::primary, block));
    bv->addWidget(pageLabel("Tessarune can take snapshots on a schedule so there is always a recent version to go back "
                       "to. The default keeps 4 frequent, 24 hourly, and 7 daily snapshots, covering about the last "
                       "week without using much disk. We suggest leaving this on for your computer's data volume. You can "
                       "change the schedule, or add weekly snapshots, later in each volume's settings.",
                       Type::callout, Tint::secondary, block));
    noVolumes_ = new QWidget(block);
    auto* nh = new QHBoxLayout(noVolumes_);
    nh->setContentsMargins(0, 6, 0, 6);
    nh->addWidget(symbolLabel("externaldrive.badge.questionmark", 16, noVolumes_));
    nh->addWidget(pageLabel("No eligible volumes found yet.", Type::callout, Tint::secondary, noVolumes_), 1);
    bv->addWidget(noVolumes_);
    volumeList_ = new QFrame(block);
    volumeList_->setObjectName("volumeList");
    const QColor sec = secondary(w);
    volumeList_->setStyleSheet(QString("QFrame#volumeList { background: rgba(%1,%2,%3,15); border: 0.5px solid "
                                       "rgba(%1,%2,%3,46); border-radius: 8px; }")
                                   .arg(sec.red())
                                   .arg(sec.green())
                                   .arg(sec.blue()));
    // No spacing between rows, since the dividers placed between them and each row's own margins
    // do the separating.
    volumeRows_ = column(volumeList_, 0);
    bv->addWidget(volumeList_);
    schedulesUnreadable_ = pageLabel("", Type::callout, Tint::orange, block);
    schedulesUnreadable_->setObjectName("schedulesUnreadable");
    // Stays hidden unless the model reports that the stored schedules could not be read;
    // rebuildVolumeRows() then gives it its text.
    schedulesUnreadable_->setVisible(false);
    bv->addWidget(schedulesUnreadable_);
    v->addWidget(block);
    v->addWidget(horizontalDivider(w));
    v->addWidget(new CalloutCard("externaldrive.badge.timemachine", tintColor(Tint::orange, w), "One last reminder",
                                 {"Tessarune is your undo layer, not your backup. Use it alongside a backup tool or a "
                                  "cloud backup, so a drive failure can never wipe out everything at once."},
                                 w));
    v->addStretch(1);
    return w;
}

void OnboardingView::rebuildVolumeRows() {
    // The layout is made in buildFeatures(); before that there is nothing to fill.
    if (!volumeRows_) return;
    // Handled ahead of the early return below, so the message comes and goes even when the rows
    // themselves stay the same.
    const auto& unreadable = model_.storedSchedulesError();
    schedulesUnreadable_->setText(
        unreadable ? QString::fromStdString(OnboardingModel::unreadableSchedulesText(*unreadable)) : QString());
    schedulesUnreadable_->setVisible(unreadable.has_value());
    const auto eligible = OnboardingModel::eligibleVolumes(model_.host().volumes());
    // Published fields are set again and again with equal values: rebuild
    // only when what the rows show has changed.
    QStringList key;
    // The key holds the id and what the row's texts, badge and switch are made from. Id a, name
    // Data, path /data, on the computer's data volume and chosen, ends in 11 after the last tab;
    // not chosen, it ends in 10. Anything new that a row displays must be added here, or a change
    // to it would leave the old rows standing.
    for (const auto& v : eligible)
        key << QString::fromStdString(v.id + "\t" + v.name + "\t" + v.mountPath.value_or("")) +
                   (model_.isMacDataVolume(v) ? "\t1" : "\t0") + (model_.choice(v) ? "1" : "0");
    const QString joined = key.join('\n');
    // builtRows_ starts without a value, which differs from an empty string. With no eligible
    // volume the first call therefore still goes on and shows the note that none was found.
    if (builtRows_ && joined == *builtRows_) return;
    builtRows_ = joined;
    while (auto* item = volumeRows_->takeAt(0)) {
        // A click on a row's switch calls setChoice(), and the choicesChanged that follows can
        // lead here while that very box is still sending its signal. deleteLater() keeps it alive
        // until control is back in the event loop. The layout item was handed over by takeAt() and
        // can be deleted at once.
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    noVolumes_->setVisible(eligible.empty());
    volumeList_->setVisible(!eligible.empty());
    for (size_t i = 0; i < eligible.size(); ++i) {
        const auto& volume = eligible[i];
        // A divider goes before each row but the first, so three volumes get two. Dividers are
        // items of the same layout and are removed by the loop above.
        if (i >= 1) volumeRows_->addWidget(horizontalDivider(volumeList_));
        auto* row = new QWidget(volumeList_);
        row->setObjectName(QString::fromStdString("volume:" + volume.id));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(10, 8, 10, 8);
        h->setSpacing(10);
        auto* icon = new QLabel(row);
        icon->setPixmap(volumeIcon(volume).pixmap(28, 28));
        icon->setFixedSize(28, 28);
        h->addWidget(icon);
        auto* texts = new QWidget(row);
        auto* tv = column(texts, 1);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        auto* name = pageLabel(QString::fromStdString(volume.name), Type::callout, Tint::primary, texts, true);
        name->setWordWrap(false);
        name->setObjectName("volumeName");
        line->addWidget(name);
        if (model_.isMacDataVolume(volume)) {
            auto* b = badge("This computer", texts);
            b->setObjectName("thisMac");
            line->addWidget(b);
        }
        // Pushes the name and its badge to the left, so the badge stays next to the name however
        // short that is.
        line->addStretch(1);
        tv->addLayout(line);
        const QFont pathFont = typeFont(Type::caption2);
        // Cut in the middle, which keeps the start and the end of a long path readable. A volume
        // without a mount path gets an empty line.
        auto* path = plainLabel(QFontMetrics(pathFont).elidedText(QString::fromStdString(volume.mountPath.value_or("")),
                                                                   Qt::ElideMiddle, 380),
                                texts);
        path->setFont(pathFont);
        setTint(path, Tint::secondary);
        tv->addWidget(path);
        h->addWidget(texts, 1);
        auto* sw = new QCheckBox(row);
        sw->setObjectName("autoSnapshot");
        sw->setAccessibleName(QString::fromStdString(volume.name));
        sw->setChecked(model_.choice(volume));
        // A copy for the lambda to hold: volume refers into the local list of eligible volumes,
        // which is gone by the time the user clicks.
        const std::string id = volume.id;
        connect(sw, &QCheckBox::clicked, this, [this, id](bool on) { model_.setChoice(id, on); });
        h->addWidget(sw);
        volumeRows_->addWidget(row);
    }
}

// ---- Following the model ----

void OnboardingView::refresh() {
    // Reads everything afresh and remembers no differences, so it may be called for any signal and
    // any number of times.
    const auto pages = model_.pages();
    const auto kind = model_.currentPage();
    const bool repair = model_.host().isRepairWalk();
    const auto heading = OnboardingModel::page(kind, repair);
    icon_->setPixmap(symbolIcon(heading.symbol).pixmap(22, 22));
    title_->setText(heading.title);
    subtitle_->setText(heading.subtitle);
    // One capsule for each page of the current walk. The number follows the model's page list, not
    // the five widgets built in the constructor.
    std::vector<StepFill> fills;
    for (int i = 0; i < int(pages.size()); ++i) fills.push_back(model_.stepFill(i));
    capsules_->setFills(std::move(fills));
    // The page area is as tall as the page shown, not as the tallest page.
    for (auto& [k, w] : pages_)
        w->setSizePolicy(QSizePolicy::Preferred, k == kind ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    stack_->setCurrentWidget(pages_.at(kind));
    // Comes after the policies and the current page are set, because the new size is worked out
    // from them.
    stack_->adjustSize();

    // Only the wording is chosen here; the click goes to closeOrQuit() in both cases.
    close_->setText(model_.canFinish() ? "Close" : "Quit Tessarune");
    back_->setVisible(model_.step() >= 1);
    const bool last = model_.isLastPage();
    next_->setVisible(!last);
    next_->setEnabled(model_.canProceed());
    done_->setVisible(last);
    // On the last page of a full walk Done is blocked only while applying() holds, and the busy
    // bar shows for that time. On the last page of a repair walk there is no bar, and Done needs
    // canProceed() just as Next does.
    const bool fullLast = last && !repair;
    applying_->setVisible(fullLast && model_.applying());
    done_->setEnabled(fullLast ? !model_.applying() : model_.canProceed());
    // Return presses the forward button of the page.
    next_->setDefault(!last);
    done_->setDefault(last);

    // All three cards are brought up to date whether shown or not, so a page is already right when
    // the user turns to it.
    refreshHelperCard();
    refreshAccessCard();
    refreshExtensionCard();
    // Kept last, so the page is filled before the model hears that it is on screen.
    pageDidChange();
}

void OnboardingView::refreshHelperCard() {
    // Runs from refresh() and also alone, when the login item changes, so it reads all it needs
    // from the model itself.
    const auto status = model_.host().helperStatus();
    using S = HelperStepStatus::Kind;
    const bool running = status.kind == S::running;
    helper_.illustration->setHighlightOn(running);
    helper_.steps->setVisible(!running);
    helper_.registerButton->setText(running ? "Re-register helper" : "Try again");
    // Disabled only if the helper is both running and online. Running but offline leaves the
    // button usable, so the helper can be registered again; when it is not running the button
    // offers another try.
    helper_.registerButton->setEnabled(!(running && model_.host().helperOnline()));
    helper_.openLoginItems->setEnabled(!running);
    const auto activity = model_.host().autoEnableActivity();
    // A running helper outranks activity text that is still set, so the bar gives way to the
    // status as soon as the helper runs.
    const bool showActivity = activity && !running;
    helper_.activity->setVisible(showActivity);
    helper_.activityText->setText(showActivity ? QString::fromStdString(*activity) : QString());
    helper_.statusIcon->setVisible(!showActivity);
    helper_.status->setVisible(!showActivity);
    struct Look {
        QString text, symbol;
        Tint tint;
    };
    Look look;
    // Each kind must be given a case: the tint in look has no starting value and is used after the
    // switch.
    switch (status.kind) {
    case S::notInstalled: look = {"Not installed yet", "circle", Tint::secondary}; break;
    case S::checking: look = {QString::fromUtf8("Checking\u2026"), "ellipsis.circle", Tint::secondary}; break;
    case S::awaitingApproval:
        look = {"Awaiting approval in Login Items", "exclamationmark.triangle.fill", Tint::orange};
        break;
    case S::running: look = {"Helper running", "checkmark.circle.fill", Tint::green}; break;
    case S::failed:
        // A failure message can be of any length, so it is cut to two lines of 260 for the row;
        // the tooltip below carries the full text.
        look = {cutToLines(QString::fromStdString(status.message), helper_.status->font(), 260, 2),
                "xmark.octagon.fill", Tint::red};
        break;
    }
    helper_.status->setText(look.text);
    // Cleared for the other kinds, or the text of an earlier failure would linger on a later
    // status.
    helper_.status->setToolTip(status.kind == S::failed ? snapshots::plainTooltip(QString::fromStdString(status.message))
                                                         : QString());
    setTint(helper_.status, look.tint);
    helper_.statusIcon->setPixmap(symbolIcon(look.symbol).pixmap(16, 16));

    auto& login = model_.loginItem();
    helper_.loginSwitch->setChecked(login.isEnabled());
    // The 40 is the holder's margin of 20 on either side. A further 20 comes off, so the cut is
    // made for a narrower line than those margins leave.
    const int errorWidth = kSide - 40 - 20;
    const auto& loginError = login.lastError();
    helper_.loginError->setVisible(loginError.has_value());
    helper_.loginError->setText(
        loginError ? cutToLines(QString::fromStdString(*loginError), helper_.loginError->font(), errorWidth, 3) : "");
    // A registration error is dropped from view once the helper runs. The sentence put in front of
    // it counts towards the three lines.
    const auto registerError = model_.host().autoEnableError();
    const bool showRegisterError = registerError && !running;
    helper_.registerError->setVisible(showRegisterError);
    helper_.registerError->setText(
        showRegisterError ? cutToLines("Tessarune could not register the helper: " + QString::fromStdString(*registerError),
                                       helper_.registerError->font(), errorWidth, 3)
                          : "");
}

void OnboardingView::refreshAccessCard() {
    // One flag decides the whole card. The two buttons are left alone and keep their state whether
    // or not access is granted.
    const bool granted = model_.host().hasFullDiskAccess();
    access_.illustration->setHighlightOn(granted);
    access_.steps->setVisible(!granted);
    access_.granted->setVisible(granted);
    access_.grantedIcon->setVisible(granted);
    access_.waiting->setVisible(!granted);
}

void OnboardingView::refreshExtensionCard() {
    // The state has three values: empty, true and false, shown as question mark, check mark and
    // circle. Emptiness is tested first because the value may not be read when there is none.
    const auto state = model_.extensionState();
    extensionIcon_->setPixmap(
        symbolIcon(!state ? "questionmark.circle" : *state ? "checkmark.circle.fill" : "circle").pixmap(16, 16));
    if (!state) {
        extensionState_->setText(QString::fromUtf8("Registering\u2026"));
        setTint(extensionState_, Tint::secondary);
        extensionState_->setToolTip(
            "No Nautilus extension folder was found: the extension works with Nautilus (GNOME Files).");
    } else {
        extensionState_->setText(*state ? "Enabled" : "Not enabled");
        setTint(extensionState_, *state ? Tint::green : Tint::secondary);
        // Removes the hint about the folder, which an earlier call may have set while the state
        // was empty.
        extensionState_->setToolTip({});
    }
}

// ---- Page lifetimes ----

void OnboardingView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Qt can send show events again, for instance when a minimised window returns. The flag makes
    // windowShown() and windowHidden() alternate strictly.
    if (visible_) return;
    // Set before the calls below, since pageDidChange() returns at once while it is false.
    visible_ = true;
    model_.windowShown();
    pageDidChange();
}

void OnboardingView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (!visible_) return;
    visible_ = false;
    // The reverse of showing: the page is left first, then the window is reported hidden.
    if (shownPage_) leavePage(*shownPage_);
    // Forgetting the page makes the next show enter it again. Otherwise pageDidChange() would find
    // the same kind and skip enterPage().
    shownPage_.reset();
    model_.windowHidden();
}

void OnboardingView::pageDidChange() {
    if (!visible_) return;
    const auto kind = model_.currentPage();
    // refresh() comes here after many signals that do not turn the page. Stopping keeps the user's
    // scroll position and avoids entering a card twice. An empty shownPage_ equals no kind, so the
    // first call goes on.
    if (shownPage_ == kind) return;
    if (shownPage_) leavePage(*shownPage_);
    // Recorded before enterPage(): if the model signals from inside that call, refresh() leads
    // back here and ends at the comparison above.
    shownPage_ = kind;
    // The pages share one scroll area, so without this a new page would open at the position where
    // the last one was left.
    scroll_->ensureVisible(0, 0);
    enterPage(kind);
}

// Must mirror enterPage(): each card that reports being shown there and has a hidden call reports
// it here, both on a page change and when the window hides.
void OnboardingView::leavePage(OnboardingPageKind kind) {
    if (kind == K::helper) model_.helperCardHidden();
    if (kind == K::fullDiskAccess) model_.accessCardHidden();
}

void OnboardingView::enterPage(OnboardingPageKind kind) {
    if (kind == K::helper) model_.helperCardShown();
    if (kind == K::fullDiskAccess) model_.accessCardShown();
    // Has no counterpart in leavePage(), as this page reports only its arrival.
    if (kind == K::allSet) model_.featuresPageShown();
}

OnboardingView* makeOnboardingView(const OnboardingContext& c, QWidget* parent) {
    // Created without a parent because the window does not exist yet: it needs the model, and the
    // model needs the host.
    auto* host = new AppControllerOnboardingHost(c.controller);
    // The values are matched by position, and the two empty braces leave the entries between them
    // at their defaults. The model is a child of the host and goes with it.
    auto* model = new OnboardingModel({*host, c.loginItem, c.schedules, c.helper, c.extensions, c.clock, c.probes,
                                       c.openLoginItems, {}, {}, c.askNotificationPermission},
                                      host);
    // Once the host is made a child of the window below, destroying the window first runs its
    // destructor, which may still call the model, and only then deletes the host and with it the
    // model. Without a parent, the caller has to see that the window itself is deleted.
    auto* window = new OnboardingView(*model, parent);
    // The view owns both; its destructor still reaches the model.
    host->setParent(window);
    (void)model;
    return window;
}

}  // namespace tr::app
