// The comparison window's inspector column: what is known of the selected
// item (its change and the attributes read from the snapshot) and the
// actions Preview, Reveal and Restore, or Restore of several files. It
// holds no state: the window hands it a new input on every change.
#pragma once

#include <QScrollArea>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/comparison/ItemAttributes.hpp"
#include "shared/diff/DiffResult.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tr::app {

class FileIconView;

struct InspectorNode {
    std::string path;  // "/" for the volume
    std::string name;
    DiffResult::EntryType type = DiffResult::EntryType::directory;
    int64_t changeCount = 0;
};

struct InspectorInput {
    std::optional<DiffResult::Row> row;
    std::optional<InspectorNode> node;
    size_t selectedFileCount = 0;
    std::optional<FileAttributes> attributes;
    PreviewAccess access = PreviewAccess::unavailable;
    bool loading = false;
};

// What the pane shows, worked out from its input.
struct InspectorContent {
    enum class Layout { placeholder, several, single };
    enum class Notice { none, denied, regularFilesOnly };
    struct Value {
        QString label;  // upper-cased when drawn
        QString value;
        bool monospaced = false;
        bool operator==(const Value&) const = default;
    };

    Layout layout = Layout::placeholder;
    QString severalTitle;  // "2 Files Selected"
    QString name, kind;
    QString path;  // the icon's
    DiffResult::EntryType type = DiffResult::EntryType::other;
    bool previewEnabled = false, restoreEnabled = false;
    QString revealHelp;
    Notice notice = Notice::none;
    std::vector<Value> change;
    // Empty while loading or without attributes: see `attributesText`.
    std::vector<Value> attributes;
    QString attributesText;  // "Reading from snapshot…", the unavailable text, or empty
};

InspectorContent inspectorContent(const InspectorInput& input);

class DiffInspector final : public QScrollArea {
    Q_OBJECT
public:
    explicit DiffInspector(QWidget* parent = nullptr);
    void setInput(const InspectorInput& input);
    const InspectorContent& content() const { return content_; }

    QPushButton* previewButton() const { return preview_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* restoreSelectedButton() const { return restoreSelected_; }

signals:
    void previewRequested();
    void revealRequested();
    void restoreRequested();
    void restoreSelectedRequested();

private:
    void fillValues(QVBoxLayout* into, const std::vector<InspectorContent::Value>& values);

    InspectorContent content_;
    QStackedWidget* pages_;
    QLabel* severalTitle_;
    FileIconView* icon_;
    QLabel* name_;
    QLabel* kind_;
    QPushButton* preview_;
    QPushButton* reveal_;
    QPushButton* restore_;
    QPushButton* restoreSelected_;
    QLabel* notice_;
    QVBoxLayout* change_;
    QVBoxLayout* attributes_;
    QLabel* attributesText_;
};

}  // namespace tr::app
