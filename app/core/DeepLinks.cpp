/*
 * Turns the text of a link into one call on the dispatcher's targets, or into one log line.
 * dispatch() checks the encoding, then the scheme, then the host; it handles search, volume and
 * version links itself and passes snapshot requests to dispatchSnapshot(). Paths stay
 * percent-encoded until their value has been cut out of the query, so escaped separators survive.
 * Refusals go through refuse(), which logs and yields false. VersionControlRequest also travels as
 * a JSON window key, written by key() and read back by fromKey().
 */
#include "app/core/DeepLinks.hpp"

#include "shared/core/Uuid.hpp"

#include <cstdio>

#include <QByteArray>
#include <QDir>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "app/core/AppLaunchDate.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::app {

namespace {

bool isUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Converting to a QString is what runs the decoder, as decode() returns a lazy object;
    // hasError() would say nothing before that. With the Stateless flag a sequence cut off at the
    // end counts as an error too.
    QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// A log line shows the link's first bytes only, made printable.
std::string shown(const std::string& link) {
    std::string out;
    // Control bytes and non-ASCII bytes become "?", so a newline inside a link cannot begin a new
    // log line.
    for (unsigned char c : link.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    return out;
}

}  // namespace

std::string VersionControlRequest::key() const {
    // The JSON library keeps object keys sorted, so equal requests give the same text. An absent
    // path becomes null and stays distinct from an empty string.
    nlohmann::json j = {{"volumeID", volumeID}, {"volumeName", volumeName}};
    j["volumeMountPath"] = volumeMountPath ? nlohmann::json(*volumeMountPath) : nlohmann::json();
    j["focusPath"] = focusPath ? nlohmann::json(*focusPath) : nlohmann::json();
    return j.dump();
}

std::optional<VersionControlRequest> VersionControlRequest::fromKey(const std::string& key) {
    auto j = nlohmann::json::parse(key, nullptr, false);
    // The parse is told not to throw and yields a non-object for bad text. That test must come
    // first, as value() throws on anything but an object.
    if (!j.is_object() || !j.value("volumeID", nlohmann::json()).is_string() ||
        !j.value("volumeName", nlohmann::json()).is_string())
        return std::nullopt;
    VersionControlRequest r{j["volumeID"].get<std::string>(), j["volumeName"].get<std::string>(), {}, {}};
    // An optional path that is null or of the wrong type stays unset and does not fail the key.
    if (auto m = j.value("volumeMountPath", nlohmann::json()); m.is_string()) r.volumeMountPath = m.get<std::string>();
    if (auto f = j.value("focusPath", nlohmann::json()); f.is_string()) r.focusPath = f.get<std::string>();
    return r;
}

// For the identifier "ID|/a b&c" the query becomes path=/a%20b%26c; the slash is exempt from
// escaping.
std::optional<std::string> spotlightIdentifierLink(const std::string& identifier) {
    auto bar = identifier.find('|');
    if (bar == std::string::npos) return std::nullopt;
    // Every byte outside the unreserved set is escaped: "&", "#", "%" and
    // "+" in a path stay part of the path.
    QByteArray path = QByteArray::fromStdString(identifier.substr(bar + 1)).toPercentEncoding("/");
    return "tessarune://versions?path=" + path.toStdString();
}

DeepLinkDispatcher::DeepLinkDispatcher(Targets targets) : targets_(std::move(targets)) {
    if (!targets_.log)
        targets_.log = [](const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "deeplink", oslog::Level::notice, line);
        };
}

bool DeepLinkDispatcher::refuse(const std::string& why) {
    // How long after launch tells a link handed over at start from a later one.
    char after[48];
    std::snprintf(after, sizeof after, " (%.1f s after launch)", secondsSinceLaunch());
    targets_.log(why + after);
    return false;
}

namespace {

// A query value as sent, decoded once: a decoded value that is not UTF-8
// would otherwise turn into replacement characters silently.
std::optional<QByteArray> decodedValue(const QUrlQuery& query, const char* name) {
    // A name that is present without a value gives empty bytes, not nullopt.
    if (!query.hasQueryItem(name)) return std::nullopt;
    return QByteArray::fromPercentEncoding(query.queryItemValue(name, QUrl::FullyEncoded).toUtf8());
}

bool isAbsolutePathText(const QByteArray& path) {
    // "%00" decodes to a NUL byte, which would cut the path short in a C call, so it is refused
    // here.
    return isUtf8(path) && !path.contains('\0') && path.startsWith('/');
}

}  // namespace

bool DeepLinkDispatcher::dispatchSnapshot(const QUrlQuery& query, bool batch, const std::string& link) {
    FinderSnapshotRequest request;
    // A missing, empty or non-UTF-8 ticket does not refuse the link; the request goes on with the
    // field at its default.
    if (auto ticket = decodedValue(query, "ticket"); ticket && !ticket->isEmpty() && isUtf8(*ticket))
        request.ticket = ticket->toStdString();
    if (!batch) {
        auto path = decodedValue(query, "path");
        if (!path || !isAbsolutePathText(*path))
            return refuse("Ignored a snapshot link without an absolute path: " + shown(link));
        request.action = "snapshot";
        request.payload = path->toStdString();
        request.paths = {request.payload};
    } else {
        auto paths = decodedValue(query, "paths");
        auto invalid = [&] {
            if (targets_.invalidSnapshotBatch) targets_.invalidSnapshotBatch();
            return refuse("Ignored a snapshots link with invalid paths: " + shown(link));
        };
        // The size is checked before the text is parsed, so an oversized list costs no parsing.
        if (!paths || size_t(paths->size()) > kMaxBatchBytes || !isUtf8(*paths)) return invalid();
        const auto list = tr::json::parseBounded(paths->toStdString());
        if (!list.is_array() || list.empty() || list.size() > kMaxBatchPaths) return invalid();
        for (const auto& item : list) {
            if (!item.is_string()) return invalid();
            request.paths.push_back(item.get<std::string>());
        }
        request.action = "snapshots";
        request.payload = paths->toStdString();
    }
    if (targets_.snapshot) targets_.snapshot(request);
    return true;
}

bool DeepLinkDispatcher::dispatch(const std::string& link, bool activates) {
    const QByteArray raw = QByteArray::fromStdString(link);
    if (!isUtf8(raw)) return refuse("Ignored a link that is not UTF-8 text: " + shown(link));
    QUrl url(QString::fromUtf8(raw), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare("tessarune", Qt::CaseInsensitive) != 0)
        return refuse("Ignored a link that is not a tessarune link: " + shown(link));
    const QString host = url.host().toLower();
    if (host == "search") {
        if (targets_.openSearch) targets_.openSearch();
        return true;
    }
    // Kept encoded, so that "%26" inside a path is not taken for the "&" between two items.
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    if (host == "snapshot" || host == "snapshots") return dispatchSnapshot(query, host == "snapshots", link);
    if (host == "volume" || host == "alarm") {
        const QUrlQuery volumeQuery(url);
        const QString key = host == "volume" ? "uuid" : "volume";
        const std::string wanted = volumeQuery.queryItemValue(key).toStdString();
        const auto list = targets_.volumes ? targets_.volumes() : std::vector<volumes::APFSVolume>{};
        for (const auto& v : list)
            if (!wanted.empty() && toUpper(v.id) == toUpper(wanted)) {
                if (targets_.showVolume) targets_.showVolume(v);
                return true;
            }
        return refuse("Ignored a " + host.toStdString() + " link for an unknown volume: " + shown(link));
    }
    if (host != "versions") return refuse("Ignored a tessarune link with an unknown host: " + shown(link));

    auto value = decodedValue(query, "path");
    if (!value) return refuse("Ignored a versions link without a path: " + shown(link));
    const QByteArray decoded = *value;
    if (!isUtf8(decoded) || decoded.contains('\0'))
        return refuse("Ignored a versions link whose path is not UTF-8 text: " + shown(link));
    const QString path = QString::fromUtf8(decoded);
    if (path.isEmpty() || !path.startsWith('/'))
        return refuse("Ignored a versions link without an absolute path: " + shown(link));
    // Resolves ".." and doubled slashes as text before the mount lookup: "/mnt/a/../b/x" is looked
    // up as "/mnt/b/x" and is not credited to a volume at "/mnt/a".
    const std::string clean = QDir::cleanPath(path).toStdString();

    auto volume = volumeHolding(targets_.volumes ? targets_.volumes() : std::vector<volumes::APFSVolume>{}, clean);
    if (!volume) return refuse("Ignored a versions link for a path on no known volume: " + shown(link));
    if (!volume->supportsSnapshots())
        return refuse("Ignored a versions link for a path on a volume without snapshots: " + shown(link));
    if (targets_.openVersions)
        targets_.openVersions({volume->id, volume->name, volume->mountPath, clean}, activates);
    return true;
}

std::optional<volumes::APFSVolume> DeepLinkDispatcher::volumeHolding(const std::vector<volumes::APFSVolume>& list,
                                                                     const std::string& path) {
    const volumes::APFSVolume* best = nullptr;
    size_t bestLength = 0;
    for (const auto& v : list) {
        if (!v.mountPath || v.mountPath->empty()) continue;
        // Trailing slashes go, so "/data/" and "/data" count the same length; "/" itself keeps its
        // one.
        std::string mount = *v.mountPath;
        while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        bool holds = mount == "/" || isAtOrBelow(path, mount);
        // The longest mount wins: with "/" (1) and "/home" (5), the path "/home/x" goes to
        // "/home". At equal length the volume listed first stays.
        if (holds && (!best || mount.size() > bestLength)) {
            best = &v;
            bestLength = mount.size();
        }
    }
    // Returned as a copy, since best points into a list that dispatch() passes as a temporary.
    return best ? std::optional(*best) : std::nullopt;
}

}  // namespace tr::app
