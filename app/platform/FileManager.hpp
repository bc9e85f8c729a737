// The desktop's file manager: open a folder, or show a file selected in
// its folder.
#pragma once

#include <string>

namespace tr::app {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Asks and returns at once: false when there is nobody to ask.
    virtual bool showFolder(const std::string& path) = 0;
    virtual bool showItem(const std::string& path) = 0;
    // Asks and waits for the answer (a file manager started on demand may
    // take seconds): true once one showed it. Never on the GUI thread.
    virtual bool showItemAndWait(const std::string& path) { return showItem(path); }
};

}  // namespace tr::app
