// The rules of the add-volume and change-mount-point sheets: formats, the
// add rule, the size fields and the arguments sent to the helper.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string>

#include "app/core/volumes/VolumeEndpoint.hpp"

namespace tr::app {

enum class VolumeFormat { apfs, apfsEncrypted, apfsCaseSensitive, apfsCaseSensitiveEncrypted };
// What the sheet offers: what diskutil can make. A btrfs subvolume is always
// case-sensitive and has no encryption of its own, so the other formats are
// refused there and not offered.
inline constexpr std::array<VolumeFormat, 1> kVolumeFormats = {VolumeFormat::apfsCaseSensitive};
inline constexpr VolumeFormat kDefaultVolumeFormat = VolumeFormat::apfsCaseSensitive;
// The picker's text of an offered format; empty for the others.
QString formatTitle(VolumeFormat format);
std::optional<VolumeFormat> formatFromTitle(const QString& title);
bool isEncrypted(VolumeFormat format);
bool isCaseSensitive(VolumeFormat format);

enum class SizeUnit { mb, gb, tb };
inline constexpr std::array<SizeUnit, 3> kSizeUnits = {SizeUnit::mb, SizeUnit::gb, SizeUnit::tb};
QString unitTitle(SizeUnit unit);

// Spaces and tabs (any space separator) at both ends; line breaks stay.
QString trimmedWhiteSpace(const QString& text);

struct AddVolumeForm {
    QString name;
    VolumeFormat format = kDefaultVolumeFormat;
    QString reserveValue;
    SizeUnit reserveUnit = SizeUnit::gb;
    QString quotaValue;
    SizeUnit quotaUnit = SizeUnit::gb;
    QString mountPath;
    QString passphrase;
    QString passphraseConfirm;
    QString passphraseHint;
};
bool passphraseMismatch(const AddVolumeForm& form);
bool addAllowed(const AddVolumeForm& form, bool isCreating);
// Keeps the characters with a numeric value.
QString filteredSizeText(const QString& text);
std::optional<std::string> sizeArgument(const QString& value, SizeUnit unit);  // "500G"
CreateVolumeRequest createRequest(const std::string& container, const AddVolumeForm& form);

QString addVolumeTitle(const QString& containerLabel);
inline constexpr const char* kAddMountPlaceholder = "/media/<name> by default";

// Change mount point: none asks for the default place.
std::optional<std::string> mountpointArgument(const std::optional<QString>& path);
QString mountPlaceholder(const std::string& volumeName);  // "/media/<volume name>"
QString mountHint(const std::string& volumeName);

}  // namespace tr::app
