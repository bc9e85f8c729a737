/*
 * Shows the details of what is selected in a comparison and offers buttons to preview, reveal and
 * restore it. The work is split in two: inspectorContent turns the input into texts and flags
 * without touching a widget, and setInput copies that content into the widgets of one of three
 * pages. Pages are chosen by index, so the order in which the constructor adds them is part of the
 * contract. The buttons only emit signals; whoever listens does the work.
 */
#include "app/ui/comparison/DiffInspector.hpp"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/widgets/HorizontalDivider.hpp"

namespace tr::app {

namespace {

using InspectedType = DiffResult::EntryType;
using Kind = DiffResult::ChangeKind;

// Takes whole seconds since 1970 and shows them in local time. The order of the date is fixed,
// with month names from the locale, while the time follows the locale's short format.
QString inspectorDate(int64_t seconds) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds);
    const QLocale locale;
    return locale.toString(at.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
           locale.toString(at.time(), QLocale::ShortFormat);
}

QString kindText(Kind kind) {
    switch (kind) {
    case Kind::added: return QStringLiteral("Added");
    case Kind::deleted: return QStringLiteral("Deleted");
    case Kind::modified: return QStringLiteral("Modified");
    case Kind::replaced: return QStringLiteral("Replaced");
    case Kind::moved: return QStringLiteral("Moved");
    }
    return {};
}

// "/a/b.txt" gives "b.txt", and a path without a slash comes back whole. A path that ends in a
// slash gives an empty text, which inspectorContent replaces with "/".
QString lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
}

QString extensionOf(const QString& name) {
    const auto dot = name.lastIndexOf('.');
    // The test for 0 as well as -1 keeps a leading dot from counting: ".profile" has no extension.
    // "a.tar.gz" gives "GZ", and "name." gives an empty text.
    return dot <= 0 ? QString() : name.mid(dot + 1).toUpper();
}

// A caption line that wraps; helper sentences and names stay plain text.
QLabel* captionLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// takeAt hands over the layout item but deletes nothing, so both the widget and the item are
// deleted here. Only widgets placed directly in the layout are covered; those inside a nested
// layout would stay behind, which is why fillValues wraps each entry in a widget.
void clearLayout(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

// Decides everything the inspector shows. A row wins over a node when both are given, and the two
// differ: a row carries a change with sizes and times, a node only a path, a name and a count.
InspectorContent inspectorContent(const InspectorInput& in) {
    InspectorContent c;
    if (!in.row && !in.node) {
        // Counts only when there is neither row nor node. From 2 files on, the page for several
        // files is used; with 0 or 1 the content keeps its defaults.
        if (in.selectedFileCount >= 2) {
            c.layout = InspectorContent::Layout::several;
            c.severalTitle = QLocale().toString(static_cast<qulonglong>(in.selectedFileCount)) + " Files Selected";
        }
        return c;
    }
    c.layout = InspectorContent::Layout::single;
    c.type = in.row ? in.row->type : in.node->type;
    c.path = QString::fromStdString(in.row ? in.row->path : in.node->path);
    c.name = in.row ? lastComponent(in.row->path) : QString::fromStdString(in.node->name);
    // The root of a volume has no last component, and an empty heading would look broken.
    if (c.name.isEmpty()) c.name = QStringLiteral("/");
    // Folders get a word, files from a row get their extension, and a file without one gets an
    // empty text.
    c.kind = c.type == InspectedType::directory ? QStringLiteral("Folder")
                                       : (in.row ? extensionOf(lastComponent(in.row->path)) : QString());
    const bool allowed = in.access == PreviewAccess::allowed;
    c.previewEnabled = in.row && allowed;
    // A node enables neither button. For a row, a regular file needs read access to be restored,
    // while other types can be restored whatever the access is.
    c.restoreEnabled = in.row && (c.type != InspectedType::file || allowed);
    c.revealHelp = c.type == InspectedType::directory ? QStringLiteral("Reveal this folder in your file manager")
                                             : QStringLiteral("Reveal this file from the snapshot in your file manager");
    // Denied access is tested first, so a folder row that cannot be read shows the permission text
    // and not the one about regular files.
    if (in.access == PreviewAccess::denied)
        c.notice = InspectorContent::Notice::denied;
    else if (in.row && in.row->type != InspectedType::file)
        c.notice = InspectorContent::Notice::regularFilesOnly;

    if (in.row) {
        const auto& r = *in.row;
        c.change.push_back({"Change", kindText(r.kind)});
        c.change.push_back({"Path", QString::fromStdString(r.path), true});
        if (r.kind == Kind::moved && r.oldPath)
            c.change.push_back({"Moved from", QString::fromStdString(*r.oldPath), true});
        // An arrow appears only if both sizes are known and differ. Equal sizes, or just one known
        // size as for an added or deleted file, give a single value, the new one if present. With
        // neither there is no Size entry.
        if (r.oldSize && r.newSize && *r.oldSize != *r.newSize)
            c.change.push_back({"Size", byteText(*r.oldSize) + QString::fromUtf8(" \u2192 ") + byteText(*r.newSize)});
        else if (r.oldSize || r.newSize)
            c.change.push_back({"Size", byteText(r.newSize ? *r.newSize : *r.oldSize)});
        // Prefers the new time and falls back to the old one. The test is for presence, so a time
        // of 0 still gets an entry. The division drops the fraction: 1,700,000,000,900,000,000 ns
        // becomes 1,700,000,000 s.
        if (auto ns = r.newMTimeNS ? r.newMTimeNS : r.oldMTimeNS)
            c.change.push_back({"Modified", inspectorDate(*ns / 1'000'000'000)});
    } else {
        const auto n = in.node->changeCount;
        c.change.push_back({"Path", QString::fromStdString(in.node->path), true});
        c.change.push_back({"Contains", QLocale().toString(static_cast<qlonglong>(n)) + " changed item" +
                                            (n == 1 ? QString() : QStringLiteral("s"))});
    }

    // Loading is tested first, so attributes that are already in the input stay hidden until the
    // read is over. Just one of attributesText and the attributes list is filled, which lets
    // setInput show either the sentence or the values.
    if (in.loading) {
        c.attributesText = QStringLiteral("Reading from snapshot\u2026");
    } else if (!in.attributes) {
        c.attributesText = attributesUnavailableText();
    } else {
        const auto& a = *in.attributes;
        c.attributes.push_back({"Permissions",
                                QString::fromStdString(a.permissions) + "  (" + QString::fromStdString(a.octal) + ")",
                                true});
        c.attributes.push_back({"Owner", QString::fromStdString(a.owner) + " : " + QString::fromStdString(a.group)});
        c.attributes.push_back({"Modified", inspectorDate(a.modified)});
        c.attributes.push_back({"Changed", inspectorDate(a.changed)});
        c.attributes.push_back({"Accessed", inspectorDate(a.accessed)});
    }
    return c;
}

// setWidget hands pages_ to the scroll area, which deletes it. The pages are added in the order
// placeholder, several, single, so they get the indexes 0, 1 and 2 that setInput uses.
DiffInspector::DiffInspector(QWidget* parent) : QScrollArea(parent), pages_(new QStackedWidget) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setMinimumWidth(250);
    setMaximumWidth(300);
    setWidget(pages_);

    // Nothing selected.
    auto* placeholder = new QWidget(pages_);
    auto* placeholderColumn = new QVBoxLayout(placeholder);
    placeholderColumn->addStretch();
    auto* sidebar = new QLabel(placeholder);
    sidebar->setPixmap(QIcon::fromTheme("view-right-new", QIcon::fromTheme("document-properties")).pixmap(40, 40));
    placeholderColumn->addWidget(sidebar, 0, Qt::AlignHCenter);
    auto* noSelection = new QLabel("No selection", placeholder);
    QFont heading = noSelection->font();
    heading.setBold(true);
    heading.setPointSizeF(heading.pointSizeF() * 1.2);
    noSelection->setFont(heading);
    placeholderColumn->addWidget(noSelection, 0, Qt::AlignHCenter);
    auto* hint = captionLabel(placeholder);
    hint->setText("Select a file or folder to see its details.");
    hint->setAlignment(Qt::AlignCenter);
    // Disabled only for the dimmed look; the other setEnabled(false) calls on labels serve the
    // same end.
    hint->setEnabled(false);
    placeholderColumn->addWidget(hint);
    placeholderColumn->addStretch();
    pages_->addWidget(placeholder);

    // Several files.
    auto* several = new QWidget(pages_);
    auto* severalColumn = new QVBoxLayout(several);
    severalColumn->setContentsMargins(20, 20, 20, 20);
    severalColumn->setSpacing(14);
    severalColumn->addStretch();
    auto* copies = new QLabel(several);
    copies->setPixmap(QIcon::fromTheme("edit-copy").pixmap(34, 34));
    severalColumn->addWidget(copies, 0, Qt::AlignHCenter);
    severalTitle_ = new QLabel(several);
    severalTitle_->setFont(heading);
    severalColumn->addWidget(severalTitle_, 0, Qt::AlignHCenter);
    auto* direct = captionLabel(several);
    direct->setText("Files are copied directly into the folder you choose.");
    direct->setAlignment(Qt::AlignCenter);
    direct->setEnabled(false);
    severalColumn->addWidget(direct);
    restoreSelected_ = new QPushButton(QIcon::fromTheme("document-revert"), "Restore Selected Files\u2026", several);
    restoreSelected_->setDefault(true);
    severalColumn->addWidget(restoreSelected_);
    severalColumn->addStretch();
    pages_->addWidget(several);

    // One item.
    auto* single = new QWidget(pages_);
    auto* column = new QVBoxLayout(single);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    icon_ = new FileIconView(single);
    icon_->setIconSize(40);
    header->addWidget(icon_);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    name_ = new QLabel(single);
    name_->setTextFormat(Qt::PlainText);
    name_->setWordWrap(true);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    names->addWidget(name_);
    kind_ = new QLabel(single);
    kind_->setTextFormat(Qt::PlainText);  // a name's extension is never markup
    kind_->setEnabled(false);
    names->addWidget(kind_);
    header->addLayout(names, 1);
    column->addLayout(header);

    auto* actions = new QVBoxLayout;
    actions->setSpacing(6);
    preview_ = new QPushButton(QIcon::fromTheme("document-preview", QIcon::fromTheme("zoom-in")), "Preview", single);
    actions->addWidget(preview_);
    auto* pair = new QHBoxLayout;
    pair->setSpacing(6);
    reveal_ = new QPushButton(QIcon::fromTheme("system-file-manager"), "Reveal", single);
    restore_ = new QPushButton(QIcon::fromTheme("document-revert"), "Restore", single);
    restore_->setToolTip("Restore a copy of this file from the snapshot");
    pair->addWidget(reveal_, 1);
    pair->addWidget(restore_, 1);
    actions->addLayout(pair);
    column->addLayout(actions);
    notice_ = captionLabel(single);
    column->addWidget(notice_);
    column->addWidget(horizontalDivider(single));
    change_ = new QVBoxLayout;
    change_->setSpacing(6);
    column->addLayout(change_);
    column->addWidget(horizontalDivider(single));
    auto* attributesHeading = new QLabel("ATTRIBUTES", single);
    attributesHeading->setEnabled(false);
    column->addWidget(attributesHeading);
    attributesText_ = captionLabel(single);
    attributesText_->setEnabled(false);
    column->addWidget(attributesText_);
    attributes_ = new QVBoxLayout;
    attributes_->setSpacing(6);
    column->addLayout(attributes_);
    column->addStretch();
    pages_->addWidget(single);

    // In a dialog, an auto-default button with the focus would answer the Enter key; this keeps
    // these four from doing so by focus alone.
    for (auto* b : {preview_, reveal_, restore_, restoreSelected_}) b->setAutoDefault(false);
    connect(preview_, &QPushButton::clicked, this, &DiffInspector::previewRequested);
    connect(reveal_, &QPushButton::clicked, this, &DiffInspector::revealRequested);
    connect(restore_, &QPushButton::clicked, this, &DiffInspector::restoreRequested);
    connect(restoreSelected_, &QPushButton::clicked, this, &DiffInspector::restoreSelectedRequested);
    // Has to come last, since setInput uses the pages and labels built above. The empty input
    // brings up a defined first state.
    setInput(InspectorInput{});
}

// Replaces all entries of one section. Each entry is a block widget that owns its label and value,
// so deleting the block in clearLayout removes both. The value goes through captionLabel and so
// stays plain text, whatever a file name contains.
void DiffInspector::fillValues(QVBoxLayout* into, const std::vector<InspectorContent::Value>& values) {
    clearLayout(into);
    for (const auto& v : values) {
        auto* block = new QWidget;
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(1);
        auto* label = new QLabel(v.label.toUpper(), block);
        label->setEnabled(false);
        QFont small = label->font();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        small.setBold(true);
        label->setFont(small);
        lines->addWidget(label);
        auto* value = captionLabel(block);
        value->setText(v.value);
        if (v.monospaced) value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        lines->addWidget(value);
        into->addWidget(block);
    }
}

// Keeps the content and fills the matching page. The first two layouts return early and leave the
// single page with its old values; that is harmless because the page is hidden and is filled in
// full before it is shown again.
void DiffInspector::setInput(const InspectorInput& input) {
    content_ = inspectorContent(input);
    const auto& c = content_;
    switch (c.layout) {
    case InspectorContent::Layout::placeholder: pages_->setCurrentIndex(0); return;
    case InspectorContent::Layout::several:
        severalTitle_->setText(c.severalTitle);
        pages_->setCurrentIndex(1);
        return;
    case InspectorContent::Layout::single: break;
    }
    icon_->setEntry(c.path, c.type, false);
    name_->setText(c.name);
    kind_->setText(c.kind);
    preview_->setEnabled(c.previewEnabled);
    restore_->setEnabled(c.restoreEnabled);
    reveal_->setToolTip(c.revealHelp);
    switch (c.notice) {
    case InspectorContent::Notice::none: notice_->hide(); break;
    case InspectorContent::Notice::denied:
        notice_->setText("You do not have permission to read this item.");
        notice_->setStyleSheet("color: #c86400;");
        notice_->show();
        break;
    case InspectorContent::Notice::regularFilesOnly:
        notice_->setText("Preview is available only for regular files.");
        // Clears the orange that an earlier denied notice may have left, since the same label
        // serves both texts.
        notice_->setStyleSheet({});
        notice_->show();
        break;
    }
    fillValues(change_, c.change);
    fillValues(attributes_, c.attributes);
    attributesText_->setText(c.attributesText);
    // An empty label would still take up a line and its spacing above the values, so it is hidden.
    attributesText_->setVisible(!c.attributesText.isEmpty());
    pages_->setCurrentIndex(2);
}

}  // namespace tr::app
