// Two versions side by side: two files in preview panes, or every change
// inside a folder. Escape closes it.
#pragma once

#include <QDialog>

#include <variant>

#include "app/core/versions/FolderChanges.hpp"

class QLabel;

namespace tr::app {

class FolderChangeList;
class PreviewView;

struct CompareContext {
    struct Files {
        QString basePath;
        QString changedPath;
    };
    QString itemName;
    QString baseLabel;
    QString changedLabel;
    // Files, or the folder comparison to run.
    std::variant<Files, RunComparison> content;
};

class CompareSheet : public QDialog {
    Q_OBJECT
public:
    explicit CompareSheet(CompareContext context, QWidget* parent = nullptr);

    QString title() const;
    // The content on screen: both panes for files, the list for a folder.
    PreviewView* basePreview() const { return base_; }
    PreviewView* changedPreview() const { return changed_; }
    FolderChangeList* changeList() const { return changes_; }
    // "No differences", for two files of the same bytes; none otherwise.
    QLabel* noDifferencesLabel() const { return noDifferences_; }

private:
    PreviewView* base_ = nullptr;
    PreviewView* changed_ = nullptr;
    FolderChangeList* changes_ = nullptr;
    QLabel* noDifferences_ = nullptr;
    QString title_;
};

}  // namespace tr::app
