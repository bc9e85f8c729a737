// The question put to the user for a snapshot request that came without a
// valid ticket: any program can open a link, so nothing is snapshotted
// before the user allows it.
#pragma once

#include <functional>

class QMessageBox;
class QWidget;

namespace tr::app {

// Shows the question window-modal-free (open(), never exec()); `answer`
// gets true for "Allow Once", false for "Cancel" or a closed box.
QMessageBox* askToAllowSnapshot(QWidget* parent, std::function<void(bool)> answer);

}  // namespace tr::app
