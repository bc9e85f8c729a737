// The timeline's open and compare controls: the live item's actions, each
// version's open line, its Compare menu and spinner, and the red line of a
// failed open. They hold no state; VersionOpenActions does.
#pragma once

#include <QWidget>

#include "app/core/versions/VersionOpenActions.hpp"

class QBoxLayout;
class QLabel;

namespace tr::app {

// "Preview", "Show in Files" and, when the newest version is servable,
// "Compare with Previous" (the newest version against the live item).
void addLiveItemActions(QBoxLayout* line, VersionOpenActions& actions, const std::vector<FileVersion>& versions,
                        QWidget* parent);
// "Preview" and "Browse in Snapshot" of one version.
QWidget* versionOpenLine(VersionOpenActions& actions, const FileVersion& version, QWidget* parent);
// The Compare menu (when anything can be compared) and the spinner shown
// while this version's open or comparison runs.
void addCompareTools(QBoxLayout* line, VersionOpenActions& actions, const FileVersion& version,
                     const FileVersion* previous, QWidget* parent);
// Red, selectable; hidden while there is no failure.
QLabel* openErrorLine(VersionOpenActions& actions, QWidget* parent);

}  // namespace tr::app
