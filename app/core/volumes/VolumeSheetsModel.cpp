/*
 * Turns what is typed into the volume sheets into helper arguments and decides when adding is
 * allowed. The format predicates drive both addAllowed, which gates the add action, and
 * createRequest, which builds the request without repeating those checks. Names, sizes and the new
 * volume's mount path pass through the same trimming. The functions keep no state between calls.
 */
#include "app/core/volumes/VolumeSheetsModel.hpp"

namespace tr::app {
namespace {

bool isWhiteSpace(QChar c) { return c == '\t' || c.category() == QChar::Separator_Space; }

}  // namespace

QString formatTitle(VolumeFormat f) {
    return f == VolumeFormat::apfsCaseSensitive ? "btrfs" : QString();
}

std::optional<VolumeFormat> formatFromTitle(const QString& title) {
    // Searching only the offered formats means an empty title, which the others share, matches
    // none.
    for (auto f : kVolumeFormats)
        if (formatTitle(f) == title) return f;
    return std::nullopt;
}

bool isEncrypted(VolumeFormat f) {
    return f == VolumeFormat::apfsEncrypted || f == VolumeFormat::apfsCaseSensitiveEncrypted;
}

bool isCaseSensitive(VolumeFormat f) {
    return f == VolumeFormat::apfsCaseSensitive || f == VolumeFormat::apfsCaseSensitiveEncrypted;
}

QString unitTitle(SizeUnit u) {
    switch (u) {
    case SizeUnit::mb: return "MB";
    case SizeUnit::gb: return "GB";
    case SizeUnit::tb: return "TB";
    }
    return {};
}

QString trimmedWhiteSpace(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && isWhiteSpace(text[begin])) ++begin;
    while (end > begin && isWhiteSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// An empty passphrase is no mismatch here. Both sides are composed first, so "é" typed as one
// character equals "e" plus a combining accent.
bool passphraseMismatch(const AddVolumeForm& form) {
    return !form.passphrase.isEmpty() &&
           form.passphrase.normalized(QString::NormalizationForm_C) !=
               form.passphraseConfirm.normalized(QString::NormalizationForm_C);
}

bool addAllowed(const AddVolumeForm& form, bool isCreating) {
    if (isCreating || trimmedWhiteSpace(form.name).isEmpty()) return false;
    if (!isEncrypted(form.format)) return true;
    // Emptiness needs its own test, since passphraseMismatch returns false for an empty
    // passphrase.
    return !form.passphrase.isEmpty() && !passphraseMismatch(form);
}

QString filteredSizeText(const QString& text) {
    QString out;
    for (QChar c : text)
        if (c.isNumber()) out += c;
    return out;
}

std::optional<std::string> sizeArgument(const QString& value, SizeUnit unit) {
    const QString v = trimmedWhiteSpace(value);
    if (v.isEmpty()) return std::nullopt;
    // Only the unit's first letter is appended: " 20 " with tb becomes "20T".
    return (v + unitTitle(unit).left(1)).toStdString();
}

CreateVolumeRequest createRequest(const std::string& container, const AddVolumeForm& form) {
    CreateVolumeRequest r;
    r.container = container;
    r.name = trimmedWhiteSpace(form.name).toStdString();
    r.caseSensitive = isCaseSensitive(form.format);
    // A passphrase left in the form is not sent when the chosen format is unencrypted.
    if (isEncrypted(form.format)) {
        r.passphrase = form.passphrase.toStdString();
        if (!form.passphraseHint.isEmpty()) r.passphraseHint = form.passphraseHint.toStdString();
    }
    // A blank size field gives none, so no limit is put in the request.
    r.quota = sizeArgument(form.quotaValue, form.quotaUnit);
    r.reserve = sizeArgument(form.reserveValue, form.reserveUnit);
    r.mountpoint = trimmedWhiteSpace(form.mountPath).toStdString();
    return r;
}

QString addVolumeTitle(const QString& containerLabel) { return "Add btrfs Volume to " + containerLabel; }

std::optional<std::string> mountpointArgument(const std::optional<QString>& path) {
    // An empty path counts as no path.
    if (!path || path->isEmpty()) return std::nullopt;
    return path->toStdString();
}

QString mountPlaceholder(const std::string& volumeName) { return "/media/" + QString::fromStdString(volumeName); }

QString mountHint(const std::string& volumeName) {
    return "Saved to /etc/fstab. No spaces allowed. Leave as \"Default\" to mount at /media/" +
           QString::fromStdString(volumeName) + ".";
}

}  // namespace tr::app
