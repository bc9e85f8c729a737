/*
 * Opens the preview and compare sheets that VersionOpenActions asks for. versionOpenServices
 * bundles the leases with one callback for each sheet, and the compare callback first turns its
 * VersionComparison into the sheet's own context through compareContextFor.
 */
#include "app/ui/versions/VersionSheets.hpp"

#include <QWidget>

#include "app/ui/versions/PreviewSheet.hpp"

namespace tr::app {

// The content starts as an empty pair of files and stays so if no alternative matches. Two files
// need just their paths, while the folder kinds receive `client` and `context` to run the
// comparison.
CompareContext compareContextFor(const VersionComparison& comparison, QObject* context, client::HelperClient& client) {
    CompareContext out{QString::fromStdString(comparison.itemName), QString::fromStdString(comparison.baseLabel),
                       QString::fromStdString(comparison.changedLabel), CompareContext::Files{}};
    if (const auto* files = std::get_if<VersionComparison::Files>(&comparison.content))
        out.content = CompareContext::Files{QString::fromStdString(files->basePath),
                                            QString::fromStdString(files->changedPath)};
    else if (const auto* indexed = std::get_if<VersionComparison::FolderIndexed>(&comparison.content))
        out.content = subtreeComparison(context, client, indexed->volumeUUID, indexed->path, indexed->xidA,
                                        indexed->xidB);
    else if (const auto* live = std::get_if<VersionComparison::FolderLive>(&comparison.content))
        out.content = liveComparison(context, client, live->basePath, live->changedPath, live->subtreePath);
    return out;
}

// The leases are kept as a pointer and the client as a captured reference, so both have to outlive
// the returned services. `reveal` is copied and may be empty.
VersionOpenServices versionOpenServices(SnapshotMountLeases& leases, client::HelperClient& client,
                                  std::function<void(const std::string& path)> reveal) {
    VersionOpenServices services;
    services.leases = &leases;
    services.preview = [reveal](QWidget* parent, const std::string& path) {
        auto* sheet = new PreviewSheet(QString::fromStdString(path),
                                       [reveal](const QString& p) {
                                           if (reveal) reveal(p.toStdString());
                                       },
                                       parent ? parent->window() : nullptr);
        // open() returns at once and blocks just the host window; exec() would hold the caller in
        // a nested event loop.
        sheet->open();
    };
    services.compare = [&client](QWidget* parent, const VersionComparison& comparison) {
        // The host serves as the sheet's parent and as the context of the comparison. Without a
        // parent both are null.
        auto* host = parent ? parent->window() : nullptr;
        // A sheet closed before the helper answers drops the answer itself.
        auto* sheet = new CompareSheet(compareContextFor(comparison, host, client), host);
        sheet->open();
    };
    return services;
}

}  // namespace tr::app
