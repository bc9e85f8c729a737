// The panes the volume views get when nobody replaces them: the snapshot
// table and placeholders for the rest.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/snapshot-table/SnapshotTableView.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {
namespace {

// Supplies the stock factory functions that build each pane on demand, under the parent the caller
// passes. The snapshot table is a working view on the shared context, while the other panes are
// minimal: a window-modal notice, a centred label and an empty strip. The label pane derives from
// the version control seam, so a caller drives it through present().
class Placeholder final : public VersionControlSeam {
public:
    explicit Placeholder(QWidget* parent) : VersionControlSeam(parent) {
        setObjectName("versionControl");
        auto* layout = new QVBoxLayout(this);
        label_ = plainLabel("", this);
        label_->setAlignment(Qt::AlignCenter);
        layout->addWidget(label_);
    }
    // Keeps the latest request and signal in public members, replacing the previous pair, and
    // shows just the name: a volume "data" reads "Version Control — data".
    void present(const VersionControlRequest& request, const QStringList& signal) override {
        request_ = request;
        signal_ = signal;
        label_->setText("Version Control \u2014 " + QString::fromStdString(request.volumeName));
    }
    VersionControlRequest request_;
    QStringList signal_;

private:
    QLabel* label_;
};

}  // namespace

VolumeViewFactories defaultVolumeViewFactories() {
    VolumeViewFactories f;
    f.snapshotTable = [](VolumeViewsContext& context, QWidget* parent) { return new SnapshotTableView(context, parent); };
    // The volume, number and optional string are ignored. The sheet is returned unshown, so
    // opening it is the caller's job; Ok runs accept(), and WA_DeleteOnClose then frees it, so a
    // pointer kept longer must be guarded.
    f.spaceAnalysis = [](const volumes::APFSVolume&, uint64_t, const std::optional<std::string>&, QWidget* parent) {
        auto* sheet = new QDialog(parent);
        sheet->setObjectName("spaceAnalysis");
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(sheet);
        layout->addWidget(plainLabel("Space analysis is not available in this version of Tessarune.", sheet));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, sheet);
        QObject::connect(buttons, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
        layout->addWidget(buttons);
        return static_cast<QWidget*>(sheet);
    };
    f.versionControl = [](QWidget* parent) { return new Placeholder(parent); };
    f.volumeActivity = [](const volumes::APFSVolume&, QWidget* parent) -> QWidget* {
        auto* w = new QWidget(parent);
        w->setObjectName("volumeActivity");
        w->setFixedHeight(24);
        return w;
    };
    return f;
}

}  // namespace tr::app
