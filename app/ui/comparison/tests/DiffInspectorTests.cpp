// The comparison window's inspector, offscreen: which layout, which values
// and which actions its inputs give, and the buttons reaching the window.
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/ui/comparison/DiffInspector.hpp"
#include "app/ui/volumes/tests/FakeVolumeViews.hpp"

namespace tr::app {
namespace {

using namespace testing;
using Layout = InspectorContent::Layout;
using Notice = InspectorContent::Notice;
using Value = InspectorContent::Value;

// Qt widgets need a QApplication before the first of them is constructed, so the tests below call
// this as their first statement.
QApplication& inspectorApp() { return offscreenApplication("tr_app_comparison_view_tests"); }

// Takes the row by value and hands back the changed copy. An empty optional stands for a side
// whose time is not known, which is how the case with just an old time is made.
DiffResult::Row timed(DiffResult::Row r, std::optional<int64_t> oldNS, std::optional<int64_t> newNS) {
    r.oldMTimeNS = oldNS;
    r.newMTimeNS = newNS;
    return r;
}

// Returns the first value under the label. An absent label gives nullopt rather than an empty
// string, so a test can tell a line that is not there from one that is there but blank.
std::optional<QString> valueOf(const std::vector<Value>& values, const QString& label) {
    for (const auto& v : values)
        if (v.label == label) return v.value;
    return std::nullopt;
}

// Calls inspectorContent on plain inputs without building a pane. The cases pin the order in which
// inputs win: a row decides first, then a node, and the count of selected files matters when
// neither is given.
TEST(DiffInspector, LayoutNameKindAndActionsFollowTheSelection) {
    inspectorApp();
    // The node has an empty name, and its case expects the title "/": the path stands in when
    // there is no name to show.
    const InspectorNode root{"/", "", Type::directory, 3};
    const InspectorNode folder{"/docs", "docs", Type::directory, 1};
    struct Case {
        const char* name;
        InspectorInput in;
        Layout layout;
        QString title;  // the several-files title, else the item's name
        // For a file this is its extension in capitals, so b.txt gives TXT; a directory gives
        // Folder, and a name without an extension gives an empty text.
        QString kind;
        // Compared for the single layout alone, as are the name, kind and notice; the values in
        // the other cases are fillers.
        bool preview, restore;
        Notice notice;
    };
    // Trailing inputs that a case leaves out keep their defaults. Two cases differ in a telling
    // way: the volume's node has no row and cannot be restored, while the folder that has both a
    // row and a node can. Denied access turns off preview and restore together, but a link stays
    // restorable though it has no preview.
    const Case cases[] = {
        {"two files and no row", {std::nullopt, std::nullopt, 2}, Layout::several, "2 Files Selected", "", false, false,
         Notice::none},
        {"12,345 files", {std::nullopt, std::nullopt, 12345}, Layout::several, "12,345 Files Selected", "", false,
         false, Notice::none},
        {"one file and no row", {std::nullopt, std::nullopt, 1}, Layout::placeholder, "", "", false, false,
         Notice::none},
        {"two files and a row: the row", {row("/a/b.txt"), std::nullopt, 2, std::nullopt, PreviewAccess::allowed},
         Layout::single, "b.txt", "TXT", true, true, Notice::none},
        {"the volume's node", {std::nullopt, root}, Layout::single, "/", "Folder", false, false, Notice::none},
        {"a folder row, unsupported",
         {row("/docs", Kind::modified, Type::directory), folder, 0, std::nullopt, PreviewAccess::unsupported},
         Layout::single, "docs", "Folder", false, true, Notice::regularFilesOnly},
        {"a file the user may not read", {row("/s.pdf"), std::nullopt, 0, std::nullopt, PreviewAccess::denied},
         Layout::single, "s.pdf", "PDF", false, false, Notice::denied},
        {"a file still loading", {row("/x"), std::nullopt, 0, std::nullopt, PreviewAccess::unavailable, true},
         Layout::single, "x", "", false, false, Notice::none},
        {"a link, whatever its access", {row("/l", Kind::added, Type::symlink), std::nullopt},
         Layout::single, "l", "", false, true, Notice::regularFilesOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = inspectorContent(c.in);
        EXPECT_EQ(content.layout, c.layout);
        // A selection of several files is described by its title alone, so the fields of a single
        // item are skipped.
        if (c.layout == Layout::several) {
            EXPECT_EQ(content.severalTitle, c.title);
            continue;
        }
        // For the placeholder the layout is the whole expectation.
        if (c.layout != Layout::single) continue;
        EXPECT_EQ(content.name, c.title);
        EXPECT_EQ(content.kind, c.kind);
        EXPECT_EQ(content.previewEnabled, c.preview);
        EXPECT_EQ(content.restoreEnabled, c.restore);
        EXPECT_EQ(content.notice, c.notice);
        // Comparing two booleans checks both directions: the help must mention a folder for a
        // directory and must not mention one for a file or link.
        EXPECT_EQ(content.revealHelp.contains("folder"), content.type == Type::directory);
    }
}

TEST(DiffInspector, ChangeValues) {
    inspectorApp();
    const QString arrow = QString::fromUtf8(" \u2192 ");
    struct Case {
        const char* name;
        InspectorInput in;
        // nullopt here means that the line must be missing from the list, not that its value is
        // empty.
        std::optional<QString> size, movedFrom, contains;
        // Only the presence of the time is compared, so the cases do not depend on how a date is
        // written out.
        bool modified;
    };
    // Expected sizes go through byteText as well, so these cases check when one or two sizes
    // appear and not how a size is formatted: 1000 and 2000 give two texts joined by the arrow, 5
    // and 5 give one. The node cases cover the wording of the count, where 1 is singular, 0 is
    // plural and 12345 gets a separator.
    const Case cases[] = {
        {"old and new sizes differ", {row("/f", Kind::modified, Type::file, 1000, 2000)},
         byteText(int64_t{1000}) + arrow + byteText(int64_t{2000}), std::nullopt, std::nullopt, false},
        {"equal sizes show one", {row("/f", Kind::modified, Type::file, 5, 5)}, byteText(int64_t{5}), std::nullopt,
         std::nullopt, false},
        {"only the new size", {row("/f", Kind::added, Type::file, std::nullopt, 7)}, byteText(int64_t{7}),
         std::nullopt, std::nullopt, false},
        {"no sizes", {row("/f", Kind::modified)}, std::nullopt, std::nullopt, std::nullopt, false},
        {"moved with its old path", {row("/to", Kind::moved, Type::file, 1, 1, "/from")}, byteText(int64_t{1}),
         "/from", std::nullopt, false},
        {"moved without one", {row("/to", Kind::moved, Type::file, 1, 1)}, byteText(int64_t{1}), std::nullopt,
         std::nullopt, false},
        {"only the old time", {timed(row("/f"), 1'700'000'000'000'000'000, std::nullopt)}, std::nullopt,
         std::nullopt, std::nullopt, true},
        {"a node of one change", {std::nullopt, InspectorNode{"/d", "d", Type::directory, 1}}, std::nullopt,
         std::nullopt, "1 changed item", false},
        {"a node of none", {std::nullopt, InspectorNode{"/d", "d", Type::directory, 0}}, std::nullopt, std::nullopt,
         "0 changed items", false},
        {"a node of 12,345", {std::nullopt, InspectorNode{"/d", "d", Type::directory, 12345}}, std::nullopt,
         std::nullopt, "12,345 changed items", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = inspectorContent(c.in);
        EXPECT_EQ(valueOf(content.change, "Size"), c.size);
        EXPECT_EQ(valueOf(content.change, "Moved from"), c.movedFrom);
        EXPECT_EQ(valueOf(content.change, "Contains"), c.contains);
        EXPECT_EQ(valueOf(content.change, "Modified").has_value(), c.modified);
        // The path is the one line expected in all cases, whether a row or a node is the source.
        EXPECT_TRUE(valueOf(content.change, "Path").has_value());
    }
}

// Takes one input through three states by changing it in place, so that each step differs from the
// last in a known field.
TEST(DiffInspector, AttributesWhileLoadingWithoutThemAndRead) {
    inspectorApp();
    FileAttributes a;
    a.permissions = "-rw-r--r--";
    a.octal = "0644";
    a.owner = "alice";
    a.group = "4242";
    // These fields take 1'700'000'000, whereas the row's NS fields in the test above take that
    // number times a thousand million.
    a.modified = a.changed = a.accessed = 1'700'000'000;
    InspectorInput in{row("/f"), std::nullopt, 0, a, PreviewAccess::allowed};
    auto content = inspectorContent(in);
    EXPECT_TRUE(content.attributesText.isEmpty());
    EXPECT_EQ(valueOf(content.attributes, "Permissions"), QString("-rw-r--r--  (0644)"));
    EXPECT_EQ(valueOf(content.attributes, "Owner"), QString("alice : 4242"));
    EXPECT_TRUE(valueOf(content.attributes, "Accessed").has_value());
    // The attributes are still set here, so the text shows that loading wins over values that are
    // already present.
    in.loading = true;
    EXPECT_EQ(inspectorContent(in).attributesText, QString::fromUtf8("Reading from snapshot\u2026"));
    in.loading = false;
    // Access stays allowed, so it is the missing attributes alone that lead to the Unavailable
    // text and an empty list.
    in.attributes.reset();
    content = inspectorContent(in);
    EXPECT_EQ(content.attributesText, "Unavailable. The snapshot could not be read.");
    EXPECT_TRUE(content.attributes.empty());
}

TEST(DiffInspector, ButtonsReachTheWindowOnlyWhenEnabled) {
    inspectorApp();
    DiffInspector pane;
    // The spies must be connected before the first click, since a signal emitted earlier would not
    // be counted.
    QSignalSpy preview(&pane, &DiffInspector::previewRequested), reveal(&pane, &DiffInspector::revealRequested),
        restore(&pane, &DiffInspector::restoreRequested), several(&pane, &DiffInspector::restoreSelectedRequested);
    pane.setInput(InspectorInput{row("/s.pdf"), std::nullopt, 0, std::nullopt, PreviewAccess::denied});
    // click() does nothing on a disabled button, so a count of zero shows that the button was off,
    // and the one reveal shows that denied access leaves that button on.
    for (auto* b : {pane.previewButton(), pane.revealButton(), pane.restoreButton()}) b->click();
    EXPECT_EQ(preview.count(), 0);
    EXPECT_EQ(reveal.count(), 1) << "reveal stays available";
    EXPECT_EQ(restore.count(), 0);
    // The same pane moves from a single file to three files with no row, the layout that has the
    // button for restoring them together.
    pane.setInput(InspectorInput{std::nullopt, std::nullopt, 3});
    pane.restoreSelectedButton()->click();
    EXPECT_EQ(several.count(), 1);
}

}  // namespace
}  // namespace tr::app
