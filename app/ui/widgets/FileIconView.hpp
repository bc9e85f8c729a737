#pragma once

#include "shared/diff/DiffResult.hpp"

#include <QIcon>
#include <QString>
#include <QWidget>

namespace tr::app {

// The icon of an entry: a file's by the content type of its lower-cased
// extension (cached per extension for the process's life), else the folder,
// link or generic-data icon. GUI thread only.
QIcon fileIcon(const QString& path, DiffResult::EntryType type);

// The content-type icon names fileIcon looks up, first choice first; exposed
// so callers without an icon theme can still tell which type was chosen.
QString fileIconName(const QString& path, DiffResult::EntryType type);

// An entry's icon in a size × size square, at opacity 0.6 when dimmed.
class FileIconView : public QWidget {
public:
    explicit FileIconView(QWidget* parent = nullptr);
    FileIconView(const QString& path, DiffResult::EntryType type, bool dimmed, int size, QWidget* parent = nullptr);

    void setEntry(const QString& path, DiffResult::EntryType type, bool dimmed);
    void setIconSize(int size);
    [[nodiscard]] bool dimmed() const { return dimmed_; }
    [[nodiscard]] QString path() const { return path_; }
    [[nodiscard]] DiffResult::EntryType type() const { return type_; }

    [[nodiscard]] QSize sizeHint() const override { return {size_, size_}; }
    [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    DiffResult::EntryType type_ = DiffResult::EntryType::file;
    bool dimmed_ = false;
    int size_ = 16;
    QIcon icon_;
};

}  // namespace tr::app
