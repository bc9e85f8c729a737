/*
 * Turns a link's text into one call on the Targets callbacks, or into one log line through
 * refuse(). dispatch() checks the text, picks the route by scheme and host, and passes on to
 * dispatchSnapshot(), dispatchVersions() or showVolume(). Versions and snapshot requests wait
 * first in whenLicensed() and then in afterFirstVolumeList(), so the volume lookup runs on the
 * list known at that later moment. A request that waits has already been answered with true, and a
 * later refusal shows only in the log. The waiting closures hold a plain `this`, so the dispatcher
 * must outlive them.
 */
#include "app/core/shell/DeepLinks.hpp"

#include "shared/core/Uuid.hpp"

#include <cstdio>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "app/core/shell/AppLaunchDate.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/common/Task.hpp"
#include "app/core/volumes/VolumeHoldingPath.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::app {

namespace {

// decode() returns a lazy object, and the conversion that sets the error flag runs when it is
// turned into a QString, so `text` is needed although it is not read. Stateless makes a sequence
// cut off at the end an error instead of a remainder kept for the next call.
bool isUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// A log line shows the link's first bytes only, made printable.
std::string shown(const std::string& link) {
    std::string out;
    for (unsigned char c : link.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    return out;
}

}  // namespace

// The JSON object keeps its names sorted and absent paths are left out, so equal requests give the
// same text, byte for byte.
std::string VersionControlRequest::key() const {
    nlohmann::json j = {{"volumeID", volumeID}, {"volumeName", volumeName}};
    if (volumeMountPath) j["volumeMountPath"] = *volumeMountPath;
    if (focusPath) j["focusPath"] = *focusPath;
    return j.dump();
}

// The object check comes first because value() throws on other JSON types. A missing or non-string
// id or name gives no request; an optional path of the wrong type is treated as absent.
std::optional<VersionControlRequest> VersionControlRequest::fromKey(const std::string& key) {
    auto j = nlohmann::json::parse(key, nullptr, false);
    if (!j.is_object() || !j.value("volumeID", nlohmann::json()).is_string() ||
        !j.value("volumeName", nlohmann::json()).is_string())
        return std::nullopt;
    VersionControlRequest r{j["volumeID"].get<std::string>(), j["volumeName"].get<std::string>(), {}, {}};
    if (auto m = j.value("volumeMountPath", nlohmann::json()); m.is_string()) r.volumeMountPath = m.get<std::string>();
    if (auto f = j.value("focusPath", nlohmann::json()); f.is_string()) r.focusPath = f.get<std::string>();
    return r;
}

std::optional<std::string> spotlightIdentifierLink(const std::string& identifier) {
    auto bar = identifier.find('|');
    if (bar == std::string::npos) return std::nullopt;
    // Every byte outside the unreserved set is escaped: "&", "#", "%" and
    // "+" in a path stay part of the path.
    QByteArray path = QByteArray::fromStdString(identifier.substr(bar + 1)).toPercentEncoding("/");
    return "tessarune://versions?path=" + path.toStdString();
}

// Filling in a default log here lets refuse() call it without a check.
DeepLinkDispatcher::DeepLinkDispatcher(Targets targets) : targets_(std::move(targets)) {
    if (!targets_.log)
        targets_.log = [](const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "deeplink", oslog::Level::notice, line);
        };
}

// Returns false so that a caller can log and answer in one statement.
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
    // An absent item gives nullopt, while "name=" gives an empty value. Asking for the fully
    // encoded form leaves the one decoding to the next line: "%2520" becomes "%20", not a space.
    if (!query.hasQueryItem(name)) return std::nullopt;
    return QByteArray::fromPercentEncoding(query.queryItemValue(name, QUrl::FullyEncoded).toUtf8());
}

bool isAbsolutePathText(const QByteArray& path) {
    return isUtf8(path) && !path.contains('\0') && path.startsWith('/');
}

}  // namespace

// A single link needs an absolute "path"; a batch needs "paths", a JSON array of 1 to
// kMaxBatchPaths strings within kMaxBatchBytes after decoding. The ticket is optional, and one
// that is empty or not UTF-8 is left out without refusing the link.
bool DeepLinkDispatcher::dispatchSnapshot(const QUrlQuery& query, bool batch, const std::string& link) {
    FinderSnapshotRequest request;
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
        // A bad batch is both reported to the target, once the licence allows it, and logged. The
        // answer is false even though the report may still be waiting.
        auto invalid = [&] {
            whenLicensed([this] {
                if (targets_.invalidSnapshotBatch) targets_.invalidSnapshotBatch();
                return true;
            });
            return refuse("Ignored a snapshots link with invalid paths: " + shown(link));
        };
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
    // Like a versions link, a request handed over at start waits for the
    // volumes: before them its paths lie on no known volume.
    return whenLicensed([this, request] {
        auto handOn = [this, request] {
            if (targets_.snapshot) targets_.snapshot(request);
        };
        // afterFirstVolumeList() returns true when it has taken the closure and false when the
        // caller must run it, so the request is handed on once.
        if (!afterFirstVolumeList(handOn)) handOn();
        return true;
    });
}

namespace {

// The query's "path" as the link sets it: items are taken in order, a later
// "path" replaces an earlier one and a "path" without a value removes it.
std::optional<QByteArray> queryPath(const QUrl& url) {
    std::optional<QByteArray> path;
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    // Splitting comes before decoding, so an encoded "&" stays inside its value. "path=/a&path=/b"
    // gives "/b", "path=/a&path" gives nothing, and "path=/a=b" gives "/a=b" because only the
    // first "=" separates.
    for (const QByteArray& item : query.split('&')) {
        const auto eq = item.indexOf('=');
        const QByteArray name = QByteArray::fromPercentEncoding(eq < 0 ? item : item.left(eq));
        if (name != "path") continue;
        if (eq < 0)
            path.reset();
        else
            path = QByteArray::fromPercentEncoding(item.mid(eq + 1));
    }
    return path;
}

}  // namespace

bool DeepLinkDispatcher::dispatch(const std::string& link, bool activates) {
    const QByteArray raw = QByteArray::fromStdString(link);
    // Checked on the raw bytes, because fromUtf8() would replace bad ones and the link would then
    // name another path.
    if (!isUtf8(raw)) return refuse("Ignored a link that is not UTF-8 text: " + shown(link));
    QUrl url(QString::fromUtf8(raw), QUrl::StrictMode);
    // A file handed to the application opens its versions.
    if (url.isValid() && url.scheme().compare("file", Qt::CaseInsensitive) == 0) {
        const QString host = url.host().toLower();
        if (!host.isEmpty() && host != "localhost")
            return refuse("Ignored a file link on another host: " + shown(link));
        return dispatchVersions(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8()), activates,
                                link);
    }
    if (!url.isValid() || url.scheme().compare("tessarune", Qt::CaseInsensitive) != 0)
        return refuse("Ignored a link that is not a tessarune link: " + shown(link));
    const QString host = url.host().toLower();
    if (host == "search") {
        return whenLicensed([this] {
            if (targets_.openSearch) targets_.openSearch();
            return true;
        });
    }
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    if (host == "snapshot" || host == "snapshots") return dispatchSnapshot(query, host == "snapshots", link);
    // The two kinds differ in the item that carries the volume's id: "uuid" for volume, "volume"
    // for alarm. They wait for the volume list but do not pass through whenLicensed().
    if (host == "volume" || host == "alarm") {
        const QUrlQuery volumeQuery(url);
        const QString key = host == "volume" ? "uuid" : "volume";
        const std::string wanted = volumeQuery.queryItemValue(key).toStdString();
        const std::string kind = host.toStdString();
        if (!afterFirstVolumeList([this, kind, wanted, activates, link] { showVolume(kind, wanted, activates, link); }))
            return showVolume(kind, wanted, activates, link);
        return true;
    }
    if (host != "versions" && host != "timetravel")
        return refuse("Ignored a tessarune link with an unknown host: " + shown(link));
    auto value = queryPath(url);
    if (!value) return refuse("Ignored a versions link without a path: " + shown(link));
    return dispatchVersions(*value, activates, link);
}

bool DeepLinkDispatcher::dispatchVersions(const QByteArray& decoded, bool activates, const std::string& link) {
    if (!isUtf8(decoded) || decoded.contains('\0'))
        return refuse("Ignored a versions link whose path is not UTF-8 text: " + shown(link));
    const QString path = QString::fromUtf8(decoded);
    if (path.isEmpty() || !path.startsWith('/'))
        return refuse("Ignored a versions link without an absolute path: " + shown(link));
    // Dot segments and doubled slashes are resolved before the volume is looked up, so
    // "/mnt/a/../b//c" is matched as "/mnt/b/c".
    const std::string clean = QDir::cleanPath(path).toStdString();
    return whenLicensed([this, clean, activates, link] {
        if (!afterFirstVolumeList([this, clean, activates, link] { openVersions(clean, activates, link); }))
            return openVersions(clean, activates, link);
        return true;
    });
}

// With a licence hook the answer of `go` is lost, since it may run much later, and the caller gets
// true.
bool DeepLinkDispatcher::whenLicensed(std::function<bool()> go) {
    if (!targets_.afterLicence) return go();
    targets_.afterLicence([go = std::move(go)] { go(); });
    return true;
}

// Check 1 runs at once and the last is number kVolumeChecks, so with 50 checks 0.2 s apart the
// longest wait is 49 pauses, about 9.8 s. After that `then` runs even with an empty list, and the
// lookup behind it refuses the link.
bool DeepLinkDispatcher::afterFirstVolumeList(std::function<void()> then) {
    auto known = [this] { return targets_.volumes && !targets_.volumes().empty(); };
    if (!targets_.clock || known()) return false;
    // Before the first volume list: check again every 0.2 s, and after the
    // last check go on with whatever is known.
    auto check = std::make_shared<std::function<void(int)>>();
    *check = [this, check, known, then = std::move(then)](int done) {
        if (known() || done >= kVolumeChecks) {
            // Clearing *check destroys the closure that is running, together with its captures, so
            // `then` is copied to the stack first.
            const auto go = then;
            *check = nullptr;  // ends the cycle that keeps it alive
            go();
            return;
        }
        Task::make()->pause(*targets_.clock, kVolumeCheckSpacing, QCoreApplication::instance(),
                            [check, done] {
                                if (*check) (*check)(done + 1);
                            });
    };
    (*check)(1);
    return true;
}

bool DeepLinkDispatcher::showVolume(const std::string& kind, const std::string& wanted, bool activates,
                                    const std::string& link) {
    const auto list = targets_.volumes ? targets_.volumes() : std::vector<volumes::APFSVolume>{};
    // Ids are compared without regard to case. An empty id matches no volume, not even one whose
    // own id is empty.
    for (const auto& v : list)
        if (!wanted.empty() && toUpper(v.id) == toUpper(wanted)) {
            if (targets_.showVolume) targets_.showVolume(v, activates);
            return true;
        }
    return refuse("Ignored a " + kind + " link for an unknown volume: " + shown(link));
}

bool DeepLinkDispatcher::openVersions(const std::string& clean, bool activates, const std::string& link) {
    auto volume = volumeHolding(targets_.volumes ? targets_.volumes() : std::vector<volumes::APFSVolume>{}, clean);
    if (!volume) return refuse("Ignored a versions link for a path on no known volume: " + shown(link));
    if (!volume->supportsSnapshots())
        return refuse("Ignored a versions link for a path on a volume without snapshots: " + shown(link));
    // With the volume mounted at "/mnt/data", "/mnt/data/docs/a" gives the focus path "/docs/a".
    // The mount point itself gives no focus path, so its request equals one made for the volume
    // alone.
    const std::string inside = pathInVolume(clean, *volume->mountPath);
    VersionControlRequest request{volume->id, volume->name, volume->mountPath,
                                  inside == "/" ? std::nullopt : std::optional(inside)};
    if (!targets_.hasIndexedSnapshot) {
        if (targets_.openVersions) targets_.openVersions(request, activates);
        return true;
    }
    // The answer may come later, so the closure holds its own copy of the request. Only a definite
    // "no" leads to the notice.
    targets_.hasIndexedSnapshot(volume->id, [this, request, activates](Result<bool> indexed) {
        // A listing that fails opens the window, which says why.
        if (!indexed || *indexed) {
            if (targets_.openVersions) targets_.openVersions(request, activates);
            return;
        }
        if (!targets_.inbox) return;
        InboxPost notice;
        notice.title = "Version Control not ready";
        notice.message = "Index a snapshot on " + request.volumeName +
                         " first. Comparing two snapshots indexes them, including those of backup tools and other "
                         "software.";
        notice.volumeUUID = request.volumeID;
        notice.volumeName = request.volumeName;
        targets_.inbox->post(notice);
    });
    return true;
}

// The byte after the mount path must be a slash: for "/mnt/data", "/mnt/data/x" becomes "/x", but
// "/mnt/database" is not inside and comes back unchanged. Trailing slashes of the mount path are
// dropped first, except for the root's own.
std::string DeepLinkDispatcher::pathInVolume(const std::string& path, const std::string& mountPath) {
    std::string mount = mountPath;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    if (path == mount || path == mount + "/") return "/";
    if (mount == "/") return path;
    if (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 && path[mount.size()] == '/')
        return path.substr(mount.size());
    return path;
}

}  // namespace tr::app
