#include "app/core/common/FileNameCollator.hpp"

#include <QLocale>

namespace tr::app {

const QCollator& fileNameCollator() {
    thread_local QCollator collator = [] {
        // The C locale collates by code point, without numbers or case; a
        // session in C.UTF-8 (containers, ssh) still expects "file 9" first.
        QLocale locale;
        if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator c(locale);
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

const QCollatorSortKey& FileNameSortKeys::key(const std::string& text) {
    if (auto it = keys_.find(text); it != keys_.end()) return it->second;
    return keys_.emplace(text, fileNameCollator().sortKey(QString::fromStdString(text))).first->second;
}

const QCollatorSortKey& FileNameSortKeys::key(const QString& text) { return key(text.toStdString()); }

void FileNameSortKeys::trim(size_t limit) {
    if (keys_.size() > limit) keys_.clear();
}

}  // namespace tr::app
