/*
 * Builds the top of the comparison window and the view that replaces an empty list, and keeps both
 * in step with the window's state. Data runs in a circle: a click writes to DiffWindowState or
 * DiffFilterSettings, their signals call the matching show method, and that method sets the
 * widgets from the state it reads back. User actions are taken from clicked, triggered and
 * textEdited, while the show methods use setChecked, which emits neither clicked nor triggered, so
 * a refresh of the buttons does not write to the state again. The widgets must be built before the
 * signals are connected and the show methods run.
 */
#include "app/ui/comparison/DiffHeaderBar.hpp"

#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/HorizontalDivider.hpp"
#include "app/ui/onboarding/OnboardingBlocks.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/comparison/DiffModels.hpp"
#include "app/ui/comparison/DiffPathFilterField.hpp"
#include "app/ui/versions/SheetParts.hpp"

namespace tr::app {

using onboarding::Type;
using onboarding::typeFont;
using onboarding::withAlpha;

// Texts for the Ignore menu. With no default in the switch, a compiler that warns about unhandled
// enum values points here when a category is added. The read and write switches below need the
// same new case, and kIgnoreCategories needs the entry.
QString ignoreCategoryText(IgnoreCategory category) {
    switch (category) {
        case IgnoreCategory::trashes: return "Trashes (/.Trashes, ~/.Trash)";
        case IgnoreCategory::fsevents: return "File-system events log (/.fseventsd)";
        case IgnoreCategory::dsstore: return ".DS_Store files";
        case IgnoreCategory::docRevisions: return "Document revisions (/.DocumentRevisions-V100)";
        case IgnoreCategory::spotlight: return "Search index metadata (/.Spotlight-V100)";
    }
    return {};
}

bool ignoreCategoryOn(const DiffFilterSettings& s, IgnoreCategory category) {
    switch (category) {
        case IgnoreCategory::trashes: return s.ignoreTrashes();
        case IgnoreCategory::fsevents: return s.ignoreFSEvents();
        case IgnoreCategory::dsstore: return s.ignoreDSStore();
        case IgnoreCategory::docRevisions: return s.ignoreDocRevisions();
        case IgnoreCategory::spotlight: return s.ignoreSpotlight();
    }
    // Reached only by a value outside the enum, which counts as not ignored.
    return false;
}

void setIgnoreCategory(DiffFilterSettings& s, IgnoreCategory category, bool on) {
    switch (category) {
        case IgnoreCategory::trashes: s.setIgnoreTrashes(on); break;
        case IgnoreCategory::fsevents: s.setIgnoreFSEvents(on); break;
        case IgnoreCategory::dsstore: s.setIgnoreDSStore(on); break;
        case IgnoreCategory::docRevisions: s.setIgnoreDocRevisions(on); break;
        case IgnoreCategory::spotlight: s.setIgnoreSpotlight(on); break;
    }
}

// Shared by the hidden notice in the bar and the button of the empty state, so both clear the same
// set. It walks kIgnoreCategories, so a category left out of that array would stay on.
void showIgnoredChanges(DiffFilterSettings& settings) {
    for (auto c : kIgnoreCategories) setIgnoreCategory(settings, c, false);
}

namespace {

// Sets the order of the chips from left to right. The enum value, not the position here, is the
// index into chips_, so each kind listed must have a value below that array's size of 5.
constexpr std::array<ChangeKind, 5> kDiffChipKinds = {ChangeKind::added, ChangeKind::deleted, ChangeKind::modified,
                                                  ChangeKind::replaced, ChangeKind::moved};

// Each word starts with a space because showCounts puts it straight after the number: 12 and added
// give "12 Added".
const char* diffChipWord(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::added: return " Added";
        case ChangeKind::deleted: return " Deleted";
        case ChangeKind::modified: return " Modified";
        case ChangeKind::replaced: return " Replaced";
        case ChangeKind::moved: return " Moved";
    }
    return "";
}

// Writes the colour as #AARRGGBB, which Qt style sheets accept. The plain name() would drop the
// alpha and turn the faint fills solid. Black at alpha 128 becomes #80000000.
QString diffCssColor(const QColor& c) { return c.name(QColor::HexArgb); }

// "<n> change(s)" with the count grouped: the notice's tooltip and the
// empty state's description share it.
QString diffHiddenChangesText(int64_t n) {
    // Only exactly 1 takes the singular: 1 gives "1 change", 0 gives "0 changes", and 1234 gives
    // "1,234 changes" in a US English locale.
    return QLocale().toString(static_cast<qlonglong>(n)) + (n == 1 ? " change" : " changes");
}

QLabel* diffHeaderText(const QString& text, Type type, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* label = plainLabel(text, parent);
    QFont f = typeFont(type);
    // Set after typeFont, so the caller's weight replaces whatever weight the type style brings.
    f.setWeight(weight);
    label->setFont(f);
    return label;
}

// A toolbar glyph that takes no focus: the window's keys stay with the list.
QToolButton* diffGlyphButton(const QString& symbol, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setIcon(symbolIcon(symbol));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

// Both arguments are kept as references and must outlive the bar. The two make methods fill the
// widget pointers that the slots below use without a null check, so they have to run before the
// connections and the first show calls.
DiffHeaderBar::DiffHeaderBar(DiffWindowState& state, DiffFilterSettings& ignore, QWidget* parent)
    : QWidget(parent), state_(state), ignore_(ignore) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeaderRow());
    column->addWidget(makeFilterBar());
    column->addWidget(horizontalDivider(this));

    auto& coordinator = state_.coordinator();
    connect(&coordinator, &DiffCoordinator::resultChanged, this, &DiffHeaderBar::showResult);
    connect(&state_, &DiffWindowState::presentationChanged, this, &DiffHeaderBar::showCounts);
    connect(&state_, &DiffWindowState::kindsChanged, this, &DiffHeaderBar::showKinds);
    connect(&state_, &DiffWindowState::modeChanged, this, &DiffHeaderBar::showMode);
    // The button follows the state here, whoever changed it, so it also stays right when the
    // inspector is opened or closed from elsewhere.
    connect(&state_, &DiffWindowState::inspectorPresentedChanged, this,
            [this] { inspector_->setChecked(state_.inspectorPresented()); });
    // Text can make a round trip: the field's textEdited writes the state, and the state's signal
    // sets the field again.
    connect(&state_, &DiffWindowState::searchTextChanged, this, [this] { search_->setText(state_.searchText()); });
    connect(&ignore_, &DiffFilterSettings::changed, this, &DiffHeaderBar::showIgnore);
    // Signals announce later changes only, so each show method runs once to bring the new widgets
    // to the present state.
    showResult();
    showCounts();
    showKinds();
    showIgnore();
    showMode();
}

// Builds the row of volume, snapshots, badge, mode picker and inspector button. The names, dates
// and badge are set from the coordinator's request and snapshots as they are now, and none of the
// show methods touches them later. Only the mode and inspector buttons change afterwards.
QWidget* DiffHeaderBar::makeHeaderRow() {
    auto* rowWidget = new QWidget(this);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    const auto& coordinator = state_.coordinator();
    const auto& request = coordinator.request();

    auto* volume = new QHBoxLayout;
    volume->setSpacing(8);
    volumeIcon_ = new QLabel(rowWidget);
    volumeIcon_->setPixmap(diffVolumeIcon().pixmap(28, 28));
    volumeIcon_->setFixedSize(28, 28);
    volume->addWidget(volumeIcon_);
    auto* name = new MiddleElidedLabel(QString::fromStdString(request.volumeName), rowWidget);
    name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont nameFont = typeFont(Type::title3);
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    // A small minimum lets the layout squeeze a long name, so it does not push the buttons out of
    // the row.
    name->setMinimumWidth(80);
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    volumeName_ = name;
    volume->addWidget(name);
    row->addLayout(volume);

    auto* divider = new QFrame(rowWidget);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedHeight(38);
    row->addWidget(divider);

    const QColor tertiary = withAlpha(tintColor(Tint::secondary, this), 0.7);
    // Builds one snapshot column and adds it to the row itself, so the order of calls is the order
    // on screen: before, arrow, after. The flag also serves as the index into dates_ and names_,
    // with false as 0 and true as 1, which is what snapshotDate and snapshotName expect.
    auto snapshotColumn = [&](const protocol::SnapshotRecord& snapshot, bool after) {
        auto* box = new QWidget(rowWidget);
        box->setMinimumWidth(145);
        box->setMaximumWidth(230);
        auto* lines = new QVBoxLayout(box);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        auto* label = diffHeaderText(after ? "AFTER" : "BEFORE", Type::caption2, box, QFont::DemiBold);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, tertiary);
        label->setPalette(p);
        lines->addWidget(label);
        const QDateTime at = localDateTime(snapshot.createdAt);
        dates_[after] = diffHeaderText(snapshots::abbreviatedDate(at.date()) + " at " + QLocale().toString(at.time(), QLocale::ShortFormat),
                                   Type::callout, box, QFont::Medium);
        lines->addWidget(dates_[after]);
        auto* snapName = new MiddleElidedLabel(QString::fromStdString(snapshot.name), box);
        snapName->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        QFont mono = typeFont(Type::caption);
        // The hint guides Qt to a fixed-width substitute if no family called "monospace" is found.
        mono.setStyleHint(QFont::Monospace);
        mono.setFamily("monospace");
        snapName->setFont(mono);
        setTint(snapName, Tint::secondary);
        names_[after] = snapName;
        lines->addWidget(snapName);
        row->addWidget(box);
    };
    snapshotColumn(coordinator.snapA(), false);
    auto* arrow = new QLabel(rowWidget);
    arrow->setPixmap(symbolIcon("arrow.right").pixmap(16, 16));
    row->addWidget(arrow);
    snapshotColumn(coordinator.snapB(), true);

    fullScan_ = diffHeaderText("FULL SCAN", Type::caption2, rowWidget, QFont::DemiBold);
    fullScan_->setObjectName("fullScanBadge");
    const QColor orange = tintColor(Tint::orange, this);
    // The selector by object name limits the style to the badge; bare declarations would reach its
    // tooltip too. The text uses the opaque orange and the fill a translucent one, which is why
    // only the second colour goes through diffCssColor.
    fullScan_->setStyleSheet(QString("#fullScanBadge { color: %1; background: %2; border-radius: 8px;"
                                     " padding: 3px 8px; }")
                                 .arg(orange.name(), diffCssColor(withAlpha(orange, 0.18))));
    fullScan_->setToolTip("One-off comparison of everything, ignoring indexing exclusions. The result is not saved to "
                          "the index.");
    fullScan_->setVisible(request.fullScan);
    fullScan_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(fullScan_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    // The mode picker: two segments that always hold one of them.
    auto* picker = new QWidget(rowWidget);
    picker->setFixedWidth(200);
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* group = new QButtonGroup(picker);
    // The group keeps exactly one segment checked once one has been set; showMode sets the first
    // at the end of the constructor.
    group->setExclusive(true);
    const std::pair<DiffWindowState::Mode, std::pair<const char*, const char*>> modes[] = {
        {DiffWindowState::Mode::tree, {"Tree", "folder.fill"}},
        {DiffWindowState::Mode::unified, {"Unified", "list.bullet.indent"}}};
    for (const auto& [mode, look] : modes) {
        auto* b = diffGlyphButton(look.second, picker);
        b->setText(look.first);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setCheckable(true);
        b->setAutoRaise(false);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(b);
        segments->addWidget(b);
        // Tree goes to slot 0 and unified to slot 1. modeButton uses the same comparison, so
        // change both together.
        modes_[mode == DiffWindowState::Mode::unified] = b;
        // The init capture copies the mode, since the loop variable is gone when the click comes.
        // It listens to clicked and not toggled, so the setChecked in showMode does not call
        // setMode again.
        connect(b, &QToolButton::clicked, this, [this, m = mode] { state_.setMode(m); });
    }
    row->addWidget(picker);

    inspector_ = diffGlyphButton("sidebar.trailing", rowWidget);
    inspector_->setCheckable(true);
    inspector_->setChecked(state_.inspectorPresented());
    inspector_->setToolTip("Show or hide the properties inspector");
    // A checkable button flips itself on a click, but the new value is taken from the state and
    // not from the button. If the state says shown, the click asks for hidden, and
    // inspectorPresentedChanged then sets the button to match.
    connect(inspector_, &QToolButton::clicked, this,
            [this] { state_.setInspectorPresented(!state_.inspectorPresented()); });
    row->addWidget(inspector_);
    return rowWidget;
}

// Builds the part below the header row: one line of chips, Ignore menu, hidden notice, count and
// search field, with the truncation banner under it. It fills most of the pointers that the show
// methods use, but leaves the texts and check marks of the chips to them.
QWidget* DiffHeaderBar::makeFilterBar() {
    filterBar_ = new QWidget(this);
    filterBar_->setObjectName("diffFilterBar");
    // Without the object name in the selector, the background would also apply to the child
    // widgets and add up to a darker shade behind them.
    filterBar_->setStyleSheet(
        QString("#diffFilterBar { background: %1; }").arg(diffCssColor(withAlpha(palette().base().color(), 0.55))));
    filterBar_->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(filterBar_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* barWidget = new QWidget(filterBar_);
    auto* bar = new QHBoxLayout(barWidget);
    bar->setContentsMargins(16, 9, 16, 9);
    bar->setSpacing(8);

    const QColor secondary = tintColor(Tint::secondary, this);
    QFont chipFont = typeFont(Type::caption);
    chipFont.setWeight(QFont::Medium);
    for (ChangeKind kind : kDiffChipKinds) {
        auto* chip = new QPushButton(barWidget);
        chip->setObjectName(QString("chip-%1").arg(static_cast<int>(kind)));
        chip->setCheckable(true);
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setFont(chipFont);
        chip->setCursor(Qt::PointingHandCursor);
        const QColor c = changeKindColor(kind);
        // The first three places take the grey look of a chip that is off: text, fill and border.
        // %4 is the colour of the kind and serves both text and border when on, and %5 is its
        // faint fill. One arg call with all five fills them in a single pass.
        chip->setStyleSheet(
            QString("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 10px;"
                    " padding: 4px 10px; }"
                    " QPushButton:checked { color: %4; background: %5; border: 1px solid %4; }")
                .arg(diffCssColor(secondary), diffCssColor(withAlpha(secondary, 0.08)), diffCssColor(withAlpha(secondary, 0.30)), diffCssColor(c),
                     diffCssColor(withAlpha(c, 0.18))));
        // The chip toggles from what it showed, so a click during a refilter
        // still does what the user saw.
        connect(chip, &QPushButton::clicked, this, [this, kind, chip] {
            // Qt flips the check mark before it emits clicked, so the look before the click is the
            // opposite of isChecked(). A chip shown as on reads false here, wasOn becomes true,
            // and setKind gets false, which turns the kind off.
            const bool wasOn = !chip->isChecked();
            state_.setKind(kind, !wasOn);
        });
        // Indexed by enum value, as chip(), showCounts and showKinds read it, and not by place in
        // the row.
        chips_[static_cast<size_t>(kind)] = chip;
        bar->addWidget(chip);
    }

    ignoreButton_ = diffGlyphButton("line.3.horizontal.decrease.circle", barWidget);
    ignoreButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A press opens the menu at once; the button has no action of its own.
    ignoreButton_->setPopupMode(QToolButton::InstantPopup);
    ignoreButton_->setFont(chipFont);
    ignoreButton_->setToolTip("Hide changes inside system metadata folders that change without user action");
    auto* menu = new QMenu(ignoreButton_);
    for (auto category : kIgnoreCategories) {
        auto* action = menu->addAction(ignoreCategoryText(category));
        action->setCheckable(true);
        // triggered comes from the user's choice and carries the new check state. The setChecked
        // in showIgnore does not emit it, so drawing the settings does not write them back.
        connect(action, &QAction::triggered, this,
                [this, category](bool on) { setIgnoreCategory(ignore_, category, on); });
        ignoreActions_[static_cast<size_t>(category)] = action;
    }
    ignoreButton_->setMenu(menu);
    bar->addWidget(ignoreButton_);

    hidden_ = diffGlyphButton("eye.slash", barWidget);
    hidden_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    hidden_->setFont(chipFont);
    QPalette hp = hidden_->palette();
    hp.setColor(QPalette::ButtonText, secondary);
    hidden_->setPalette(hp);
    // One click turns off all the ignore categories, including those that hid nothing in this
    // comparison.
    connect(hidden_, &QToolButton::clicked, this, [this] { showIgnoredChanges(ignore_); });
    bar->addWidget(hidden_);
    bar->addStretch(1);

    count_ = plainLabel({}, barWidget);
    QFont countFont = typeFont(Type::caption);
    countFont.setStyleHint(QFont::Monospace);
    count_->setFont(countFont);
    setTint(count_, Tint::secondary);
    bar->addWidget(count_);

    search_ = new DiffPathFilterField(barWidget);
    connect(search_, &DiffPathFilterField::textEdited, this, [this](const QString& t) { state_.setSearchText(t); });
    bar->addWidget(search_);

    column->addWidget(barWidget);
    // makeBanner uses filterBar_ as parent, so that pointer must be set first. As the banner sits
    // inside the filter bar, hiding the bar hides the banner as well.
    column->addWidget(makeBanner());
    return filterBar_;
}

QWidget* DiffHeaderBar::makeBanner() {
    banner_ = new QWidget(filterBar_);
    banner_->setObjectName("diffTruncationBanner");
    banner_->setAttribute(Qt::WA_StyledBackground);
    const QColor orange = tintColor(Tint::orange, this);
    banner_->setStyleSheet(QString("#diffTruncationBanner { background: %1; }").arg(diffCssColor(withAlpha(orange, 0.10))));
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(16, 7, 16, 7);
    row->setSpacing(6);
    auto* icon = new QLabel(banner_);
    icon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(14, 14));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    // The sentence is built once from kDiffRowCap, and later only its visibility changes. In a US
    // English locale the number reads 250,000.
    bannerText_ = captionLabel("This comparison is very large, so only the first " +
                                   QLocale().toString(static_cast<qlonglong>(kDiffRowCap)) +
                                   " changes are shown. Compare closer snapshots or a subfolder to see everything.",
                               banner_);
    row->addWidget(bannerText_, 1);
    return banner_;
}

QToolButton* DiffHeaderBar::modeButton(DiffWindowState::Mode mode) const {
    return modes_[mode == DiffWindowState::Mode::unified];
}

// Until there is a result, the whole filter bar is hidden. Once one arrives, the banner shows only
// if that result was cut off; the null check comes first so that a missing result is not read.
void DiffHeaderBar::showResult() {
    const auto& result = state_.coordinator().result();
    filterBar_->setVisible(result != nullptr);
    banner_->setVisible(result && result->result().truncated);
}

// Runs on every new presentation, and once from the constructor. It reads the pointer without a
// check, so the state must hold a presentation even before there is a result.
void DiffHeaderBar::showCounts() {
    const auto& p = *state_.presentation();
    for (ChangeKind kind : kDiffChipKinds)
        chips_[static_cast<size_t>(kind)]->setText(QString::number(p.count(kind)) + diffChipWord(kind));
    // The notice goes away at zero, so its text and tooltip need to make sense only from 1
    // upwards.
    hidden_->setVisible(p.hiddenByIgnore >= 1);
    hidden_->setText(QLocale().toString(static_cast<qlonglong>(p.hiddenByIgnore)) + " hidden");
    hidden_->setToolTip(diffHiddenChangesText(p.hiddenByIgnore) + " hidden by the Ignore filter. Click to show them.");
    const QLocale locale;
    // Rows now shown against all changes: 12 rows out of 1234 changes give "12 of 1,234" in a US
    // English locale.
    count_->setText(locale.toString(static_cast<qulonglong>(p.rows.size())) + " of " +
                    locale.toString(static_cast<qlonglong>(p.totalChanges)));
}

// Checks each chip from the state. setChecked does not emit clicked, so the handler that calls
// setKind stays quiet.
void DiffHeaderBar::showKinds() {
    for (ChangeKind kind : kDiffChipKinds) chips_[static_cast<size_t>(kind)]->setChecked(state_.kinds().contains(kind));
}

// Sets the menu's check marks and counts them in the same pass, so the number on the button cannot
// differ from the marks. With trashes and spotlight on, it reads "Ignore (2)"; with none on it
// stays visible as "Ignore (0)".
void DiffHeaderBar::showIgnore() {
    int on = 0;
    for (auto category : kIgnoreCategories) {
        const bool checked = ignoreCategoryOn(ignore_, category);
        ignoreActions_[static_cast<size_t>(category)]->setChecked(checked);
        on += checked ? 1 : 0;
    }
    ignoreButton_->setText(QString("Ignore (%1)").arg(on));
}

// Only the wanted button is checked; the exclusive group unchecks the other.
void DiffHeaderBar::showMode() { modeButton(state_.mode())->setChecked(true); }

// The stretches above and below keep the content in the middle at any height. The button starts
// hidden and without text, so a plain view shows none; a subclass that wants it sets both.
DiffUnavailableView::DiffUnavailableView(QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), title_(new QLabel(this)), description_(new QLabel(this)),
      action_(new QPushButton(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    icon_->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon_);
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title_->setFont(font);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    description_->setObjectName("description");
    description_->setTextFormat(Qt::PlainText);  // a helper's sentence is never markup
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignCenter);
    layout->addWidget(description_);
    action_->hide();
    layout->addWidget(action_, 0, Qt::AlignCenter);
    layout->addStretch();
}

DiffUnavailableView::DiffUnavailableView(const QString& title, const QString& symbol, const QString& description,
                                         QWidget* parent)
    : DiffUnavailableView(parent) {
    setContent(title, symbol, description);
}

void DiffUnavailableView::setContent(const QString& title, const QString& symbol, const QString& description) {
    icon_->setPixmap(symbolIcon(symbol).pixmap(48, 48));
    title_->setText(title);
    description_->setText(description);
}

// The settings are captured by reference in the click handler and must live as long as this view.
// The click only changes the settings; the texts here change when presentationChanged next
// arrives.
DiffEmptyState::DiffEmptyState(DiffWindowState& state, DiffFilterSettings& ignore, QWidget* parent)
    : DiffUnavailableView(parent), state_(state) {
    action()->setText("Show ignored changes");
    action()->setDefault(true);
    connect(action(), &QPushButton::clicked, this, [&ignore] { showIgnoredChanges(ignore); });
    connect(&state_, &DiffWindowState::presentationChanged, this, &DiffEmptyState::follow);
    follow();
}

// Picks the reason why no row is shown, and the order of the tests matters. With no changes at all
// the first branch wins. With 40 changes, none visible and 40 hidden by Ignore, it is onlyIgnored.
// With 40 changes of which 35 are visible, it is noMatches. That last branch is also taken while
// rows are on show, so kind() means something only when the list is empty.
void DiffEmptyState::follow() {
    const auto& p = *state_.presentation();
    if (p.totalChanges == 0) {
        kind_ = Kind::noChanges;
        setContent("No changes", "equal.circle", "The two snapshots have identical filesystem trees.");
    } else if (p.visibleTotal == 0 && p.hiddenByIgnore >= 1) {
        kind_ = Kind::onlyIgnored;
        setContent("Only ignored changes", "eye.slash",
                   diffHiddenChangesText(p.hiddenByIgnore) +
                       " are hidden by the Ignore filter (search index, trash and other system metadata that changes "
                       "on its own).");
    } else {
        kind_ = Kind::noMatches;
        setContent("No matching changes", "magnifyingglass", "Adjust the kind filters or search to see more results.");
    }
    // The button can help only when the Ignore settings are the cause, so the other two kinds hide
    // it.
    action()->setVisible(kind_ == Kind::onlyIgnored);
}

}  // namespace tr::app
