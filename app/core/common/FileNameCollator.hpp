#pragma once

#include <QCollator>
#include <QString>

#include <string>
#include <unordered_map>

namespace tr::app {

// Case-insensitive and numeric ("file 9" before "file 10"): the order of file
// names and container ids. One per thread: collators are costly to make and
// not safe to share.
const QCollator& fileNameCollator();

// Sort keys of fileNameCollator for texts seen lately: making a key is most
// of a sort's cost, and a redraw mostly sees the texts of the last one. Keys
// stay put until trim(), so references stay valid during one sort.
class FileNameSortKeys {
public:
    const QCollatorSortKey& key(const std::string& text);
    const QCollatorSortKey& key(const QString& text);
    void trim(size_t limit = 4096);

private:
    std::unordered_map<std::string, QCollatorSortKey> keys_;
};

}  // namespace tr::app
