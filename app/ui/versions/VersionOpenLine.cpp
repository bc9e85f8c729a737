/*
 * Builds the buttons, menus, spinner and red line through which an item's versions are opened and
 * compared. The click handlers hold no state: they forward to VersionOpenActions through a
 * QPointer, so a click after that object is gone does nothing. What runs or fails comes back by
 * signal, busyChanged for the spinner and errorChanged for the red line. Both of those set
 * themselves once when built and again on their signal, so a row rebuilt in the middle of a run
 * starts out right.
 */
#include "app/ui/versions/VersionOpenLine.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

// Small control size: the rows carry many buttons in a narrow pane.
template <class Button>
Button* smallRowButton(const QString& text, const char* name, QWidget* parent) {
    auto* b = new Button(parent);
    b->setText(text);
    b->setObjectName(name);
    // The size is relative to the font the button already has: 10 pt becomes 8.5 pt.
    QFont f = b->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    b->setFont(f);
    return b;
}

}  // namespace

void addLiveItemActions(QBoxLayout* line, VersionOpenActions& actions, const std::vector<FileVersion>& versions,
                        QWidget* parent) {
    // The connections below end with `parent`, their context object. The QPointer covers the other
    // order, where the actions are destroyed while the buttons still exist.
    QPointer<VersionOpenActions> target(&actions);
    auto* look = smallRowButton<QPushButton>("Preview", "quickLookLive", parent);
    QObject::connect(look, &QPushButton::clicked, parent, [target] {
        if (target) target->quickLookLive();
    });
    line->addWidget(look);
    auto* show = smallRowButton<QPushButton>("Show in Files", "showLiveItem", parent);
    QObject::connect(show, &QPushButton::clicked, parent, [target] {
        if (target) target->showLive();
    });
    line->addWidget(show);
    // The empty test has to come first, since front() of an empty vector is undefined. A newest
    // version that no snapshot serves gets no button.
    if (!versions.empty() && versions.front().servingSnapshotXID) {
        auto* compare = smallRowButton<QPushButton>("Compare with Previous", "compareLiveWithPrevious", parent);
        compare->setToolTip("Compare the live item with its most recent snapshot");
        // The version is copied into the handler: the caller's vector may have been replaced by
        // the time of the click.
        QObject::connect(compare, &QPushButton::clicked, parent, [target, newest = versions.front()] {
            if (target) target->compareWithCurrent(newest);
        });
        line->addWidget(compare);
    }
}

QWidget* versionOpenLine(VersionOpenActions& actions, const FileVersion& version, QWidget* parent) {
    auto* open = new QWidget(parent);
    open->setObjectName("versionOpenLine");
    auto* h = new QHBoxLayout(open);
    h->setContentsMargins(0, 2, 0, 0);
    h->setSpacing(8);
    QPointer<VersionOpenActions> target(&actions);
    auto* look = smallRowButton<QPushButton>("Preview", "quickLookVersion", open);
    // The second icon is used when the theme has no "view-preview".
    look->setIcon(QIcon::fromTheme("view-preview", QIcon::fromTheme("document-preview")));
    QObject::connect(look, &QPushButton::clicked, open, [target, version] {
        if (target) target->quickLook(version);
    });
    h->addWidget(look);
    auto* browse = smallRowButton<QPushButton>("Browse in Snapshot", "browseInSnapshot", open);
    browse->setIcon(QIcon::fromTheme("folder"));
    browse->setToolTip("Mount this snapshot and show the item in your file manager");
    QObject::connect(browse, &QPushButton::clicked, open, [target, version] {
        if (target) target->browseInSnapshot(version);
    });
    h->addWidget(browse);
    h->addStretch();
    return open;
}

void addCompareTools(QBoxLayout* line, VersionOpenActions& actions, const FileVersion& version,
                     const FileVersion* previous, QWidget* parent) {
    QPointer<VersionOpenActions> target(&actions);
    // `previous` may be null. It is dereferenced below as soon as withPrevious is true, so
    // canCompareWithPrevious has to answer false for a null pointer.
    const bool withPrevious = VersionOpenActions::canCompareWithPrevious(version, previous);
    const bool withCurrent = actions.canCompareWithCurrent(version);
    // The button has no action of its own and opens its menu at once, so it is built only when the
    // menu gets at least one entry.
    if (version.servingSnapshotXID && (withPrevious || withCurrent)) {
        auto* menuButton = smallRowButton<QToolButton>("Compare", "compareMenu", parent);
        menuButton->setPopupMode(QToolButton::InstantPopup);
        menuButton->setToolTip(version.type == DiffResult::EntryType::directory
                                   ? "See which files changed in this folder"
                                   : "See this version and another side by side");
        // setMenu does not take ownership of the menu; as a child of the button it is deleted
        // together with it.
        auto* menu = new QMenu(menuButton);
        if (withPrevious)
            QObject::connect(menu->addAction("With Previous Version"), &QAction::triggered, menuButton,
                             [target, version, before = *previous] {
                                 if (target) target->compareWithPrevious(version, before);
                             });
        if (withCurrent)
            QObject::connect(menu->addAction("With Current"), &QAction::triggered, menuButton, [target, version] {
                if (target) target->compareWithCurrent(version);
            });
        menuButton->setMenu(menu);
        line->addWidget(menuButton);
    }
    auto* spinner = new QProgressBar(parent);
    spinner->setObjectName("versionBusy");
    // An empty range, 0 to 0, makes the bar run without showing a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(36, 8);
    // The version is held and compared by value, not by address, so a spinner built later for an
    // equal version shows the same run.
    auto sync = [target, spinner, version] {
        spinner->setVisible(target && target->busyVersion() == version);
    };
    sync();
    // With the spinner as context the connection ends when its row is deleted, so rebuilt rows
    // leave no handlers behind.
    QObject::connect(&actions, &VersionOpenActions::busyChanged, spinner, sync);
    line->addWidget(spinner);
}

QLabel* openErrorLine(VersionOpenActions& actions, QWidget* parent) {
    auto* line = plainLabel("", parent);
    line->setObjectName("openError");
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->setContentsMargins(12, 6, 12, 6);
    setTint(line, Tint::red);
    QPointer<VersionOpenActions> target(&actions);
    // One optional decides both text and visibility: without an error, or without the actions
    // object, the text is emptied and the line hidden.
    auto sync = [target, line] {
        const auto error = target ? target->error() : std::nullopt;
        line->setText(error.value_or(QString()));
        line->setVisible(error.has_value());
    };
    sync();
    QObject::connect(&actions, &VersionOpenActions::errorChanged, line, sync);
    return line;
}

}  // namespace tr::app
