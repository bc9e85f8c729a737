// The snapshot table's sheets and small views: create, tag editor, the
// storage advisory, and the application icon of a snapshot's name.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace tr::app {

class CreateSnapshotSheet final : public QDialog {
    Q_OBJECT
public:
    // `onCreate` gets the label as typed and whether the snapshot is kept.
    CreateSnapshotSheet(int64_t safetyRetentionHours, std::function<void(const QString& label, bool keep)> onCreate,
                        QWidget* parent);
    QLineEdit* labelField() const { return label_; }
    QRadioButton* keepOption() const { return keep_; }
    void create();

protected:
    // Escape is bound to no button of this sheet: only Cancel leaves it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLineEdit* label_;
    QRadioButton* expiring_;
    QRadioButton* keep_;
    std::function<void(const QString&, bool)> onCreate_;
};

class SnapshotTagEditor final : public QDialog {
    Q_OBJECT
public:
    SnapshotTagEditor(const QString& snapshotLabel, const QString& text, QWidget* parent);
    QString text() const;
    // Shown under the editor until cleared; the typed text stays.
    void setError(const std::optional<QString>& message);
    QPlainTextEdit* editor() const { return editor_; }
    QLabel* errorLine() const { return error_; }
signals:
    void saveRequested();
    void cancelRequested();

private:
    QPlainTextEdit* editor_;
    QLabel* error_;
};

QWidget* makeStorageAdvisory(QWidget* parent);

// The icon of the program whose identifier begins a snapshot's name, looked
// up once per identifier for the life of the process. Linux names programs
// by desktop-entry IDs; this system's own prefix is the application's icon.
class SnapshotIconCache {
public:
    using Locate = std::function<QString(const QString& desktopID)>;  // the entry's path, or empty
    using FromTheme = std::function<QIcon(const QString& name)>;
    SnapshotIconCache(Locate locate, FromTheme fromTheme);
    static SnapshotIconCache& shared();

    // Null when no candidate names an installed program.
    QIcon icon(const std::string& snapshotName);
    int lookups() const { return lookups_; }
    bool cached(const std::string& id) const { return cache_.contains(id); }

private:
    Locate locate_;
    FromTheme fromTheme_;
    std::map<std::string, std::optional<QIcon>> cache_;
    int lookups_ = 0;
};

}  // namespace tr::app
