// The file manager's extension: menus built from the roots the host
// publishes, actions sent to the host, and emblems the host answers. It
// runs on the file manager's main thread, so every bus call is
// asynchronous and nothing here blocks; no exception leaves an entry point.
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glib-object.h>
#include <gio/gio.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <nlohmann/json.hpp>

#include "findersync/core/BadgeNames.hpp"
#include "findersync/core/FinderMenus.hpp"
#include "findersync/core/ItemContext.hpp"
#include "shared/core/PathBelow.hpp"

namespace {

using namespace tr::findersync;

// Roots, Perform and both signals use this name. BadgeAddress, RequestBadge and CancelBadges use
// the badge name below, with the same object path and interface.
constexpr const char* kBusName = "com.brambleoak.tessarune.findersync";
// The host reads badge requests on a connection of its own: its peer socket,
// whose address its badge name tells, else that name on the session bus. A
// request's cancellation goes over the connection the request went on, so
// it never overtakes it.
constexpr const char* kBadgeBusName = "com.brambleoak.tessarune.findersync.Badges";
constexpr const char* kObjectPath = "/com/brambleoak/tessarune/findersync";
constexpr const char* kInterface = "com.brambleoak.tessarune.FinderSync";

// Ties the column made in columns to the text badgeArrived sets on a file; both must use the same
// attribute name.
constexpr const char* kBadgeAttribute = "tessarune_badge";
// The helper's own limit is 15 s; the rest is the host's queue.
constexpr int kBadgeTimeoutMs = 30000;
// Bounds the list of weak references kept for a reset. At 4096 entries the oldest is dropped for
// each new one, so the size stays at 4096.
constexpr size_t kAnsweredLimit = 4096;

// A badge request the file manager waits for: it asks for the next file of
// the folder only once this one is complete.
struct PendingBadge {
    // Borrowed: freePending releases the other four pointers but not this one.
    NautilusInfoProvider* provider = nullptr;
    NautilusFileInfo* file = nullptr;  // a reference
    GClosure* complete = nullptr;      // a reference
    // Owned from g_cancellable_new. Cancelling it ends only the wait on this side; cancelOnHost is
    // what tells the host.
    GCancellable* cancellable = nullptr;
    GDBusConnection* connection = nullptr;  // a reference: where the request went
};

// The module's whole state, made in nautilus_module_initialize and deleted in
// nautilus_module_shutdown. Asynchronous callbacks can still run after the delete, so each one
// that uses it tests the pointer first. There is no lock, since everything runs on the main
// thread.
struct Shim {
    RootTable roots;
    std::set<std::string> observed;
    GDBusConnection* bus = nullptr;
    // The host's peer socket, once open; null: requests go on `bus`.
    GDBusConnection* peer = nullptr;
    // Kept so dropPeer can disconnect the handler; it means something only while `peer` is set.
    gulong peerClosedHandler = 0;
    // One question for the address at a time; without an answer that
    // opened a connection, the next request asks again.
    bool askingAddress = false;
    guint subscription = 0;
    guint resetSubscription = 0;
    // Shared by the start-up chain: getting the bus, Roots, BadgeAddress and opening the peer
    // connection. Badge requests have a cancellable each, so one can be stopped alone.
    GCancellable* cancellable = nullptr;
    // A positive TESSARUNE_BADGE_TIMEOUT_MS replaces this at load. atoi turns text such as "abc"
    // into 0, which leaves the 30000 in place.
    int badgeTimeoutMs = kBadgeTimeoutMs;
    // Incremented before use, so the first id is 1 and the handle cast from it is not null.
    guint64 nextBadge = 0;
    // An entry owns its references until it is taken out, by the answer, a cancellation or
    // shutdown. Whoever takes it out calls freePending exactly once.
    std::map<guint64, PendingBadge> pending;
    // Files answered so far, so a reset can make the file manager ask again.
    std::deque<GWeakRef*> answered;
};
Shim* shim = nullptr;
GType providerType = 0;

// Replaces the root table and observed folders from the host's JSON. Parsing is told not to throw,
// so malformed text gives a discarded value that fails the object test and changes nothing. A
// missing key or wrong type throws from at() or get() instead.
void applyRoots(const char* text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return;
    try {
        // Filled completely before the swap below, so a root that does not read leaves the old
        // table in use. Two roots with the same mount path collapse into one, and the later wins.
        std::map<std::string, FinderSyncRoot> byMount;
        for (const auto& r : doc.at("roots")) {
            FinderSyncRoot root{r.at("mountPath").get<std::string>(), r.at("volumeUUID").get<std::string>(),
                                r.at("volumeName").get<std::string>(), r.at("isSystemData").get<bool>(),
                                r.at("topLevelDirs").get<std::vector<std::string>>()};
            byMount[root.mountPath] = root;
        }
        shim->roots.replace(std::move(byMount));
        shim->observed = doc.at("observed").get<std::set<std::string>>();
    } catch (const std::exception&) {
        g_warning("tessarune: the host sent roots that do not read");
    }
}

void rootsArrived(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The finish call comes before the test of `shim`, because the reply is owned here and must be
    // released even after shutdown.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // Cancelled at shutdown, or no host yet: the next signal tries again.
        g_clear_error(&error);
        return;
    }
    try {
        if (shim) {
            // "&s" lends a pointer into the reply, so the text has to be used before the unref
            // below.
            const char* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            applyRoots(text);
        }
    } catch (...) {
    }
    g_variant_unref(reply);
}

void askForRoots() {
    if (!shim || !shim->bus) return;
    // The call starts the host through bus activation when it is not running.
    g_dbus_connection_call(shim->bus, kBusName, kObjectPath, kInterface, "Roots", nullptr, G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, shim->cancellable, rootsArrived, nullptr);
}

void rootsChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer) {
    try {
        askForRoots();
    } catch (...) {
    }
}

void badgesReset(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer);

// Requires a live `shim`. The handler is disconnected first because a pending badge may hold its
// own reference: the old connection could outlive this one, and its later "closed" would drop a
// newer peer.
void dropPeer() {
    if (!shim->peer) return;
    g_signal_handler_disconnect(shim->peer, shim->peerClosedHandler);
    g_object_unref(shim->peer);
    shim->peer = nullptr;
}

// The host went (restarted, or stopped): requests go on the session bus,
// and the next one asks for the new address.
void peerClosed(GDBusConnection*, gboolean, GError*, gpointer) {
    try {
        if (!shim) return;
        dropPeer();
    } catch (...) {
    }
}

// Last step of the chain askForPeerAddress, addressArrived, peerArrived. The asking flag stays set
// until here, so requests made while the socket is still opening do not start a second attempt.
void peerArrived(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* peer = g_dbus_connection_new_for_address_finish(result, &error);
    g_clear_error(&error);
    try {
        if (!shim) {
            if (peer) g_object_unref(peer);
            return;
        }
        shim->askingAddress = false;
        if (!peer) return;
        // A connection that closed before the handler is attached has already emitted its signal,
        // so peerClosed would not run and requests would keep going to a dead peer.
        if (g_dbus_connection_is_closed(peer)) {
            g_object_unref(peer);
            return;
        }
        dropPeer();
        shim->peer = peer;
        shim->peerClosedHandler = g_signal_connect(peer, "closed", G_CALLBACK(peerClosed), nullptr);
    } catch (...) {
    }
}

// Continues to peerArrived if the host gave a usable address. Otherwise, on an error, an empty
// string or text that is not a D-Bus address, it clears the asking flag so that a later request
// can ask again.
void addressArrived(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    try {
        if (!shim) {
            if (reply) g_variant_unref(reply);
            return;
        }
        const char* address = nullptr;
        if (reply) g_variant_get(reply, "(&s)", &address);
        if (address && address[0] && g_dbus_is_address(address)) {
            // A direct connection has no message bus behind it, so only client authentication is
            // asked for, without the flag that would register a bus name.
            g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                              shim->cancellable, peerArrived, nullptr);
        } else {
            shim->askingAddress = false;
        }
    } catch (...) {
    }
    if (reply) g_variant_unref(reply);
}

// Asks the host where its peer socket is, unless a connection is open or
// a question is out: at start and then only when a request needs it.
void askForPeerAddress() {
    if (!shim || !shim->bus || shim->peer || shim->askingAddress) return;
    shim->askingAddress = true;
    g_dbus_connection_call(shim->bus, kBadgeBusName, kObjectPath, kInterface, "BadgeAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, shim->cancellable, addressArrived,
                           nullptr);
}

// Without a session bus `bus` stays null, and badge updates and menu actions then return without
// doing anything.
void busArrived(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    if (!shim) {
        g_object_unref(bus);
        return;
    }
    shim->bus = bus;
    // Both subscriptions come before the first questions. If the roots change while the Roots call
    // is out, the signal is still received and leads to another call.
    shim->subscription = g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "RootsChanged", kObjectPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, rootsChanged, nullptr,
                                                            nullptr);
    shim->resetSubscription = g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "BadgesReset", kObjectPath,
                                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, badgesReset,
                                                                 nullptr, nullptr);
    askForRoots();
    askForPeerAddress();
}

// The file's local path, or nothing if it has no location or no path. The bytes are copied before
// GLib's string is freed and are not checked to be UTF-8.
std::optional<std::string> pathOf(NautilusFileInfo* file) {
    GFile* location = nautilus_file_info_get_location(file);
    if (!location) return std::nullopt;
    char* path = g_file_get_path(location);  // bytes, as the file system has them
    g_object_unref(location);
    if (!path) return std::nullopt;
    std::string out(path);
    g_free(path);
    return out;
}

// The file manager consults the extension only under observed folders.
bool underObservedFolder(const std::string& path) {
    auto resolved = shim->roots.resolve(path);
    if (!resolved) return false;
    for (const auto& folder : shim->observed)
        if (folder == "/" || tr::isAtOrBelow(*resolved, folder)) return true;
    return false;
}


// Releases what updateFileInfo took. The caller must already have removed the entry from
// `pending`, or be about to delete the whole map, as shutdown does.
void freePending(PendingBadge& p) {
    g_object_unref(p.file);
    g_closure_unref(p.complete);
    g_object_unref(p.cancellable);
    g_object_unref(p.connection);
}

// The badge name on the session bus; no name on the host's own socket.
const char* badgeDestination(GDBusConnection* connection) {
    return connection == shim->bus ? kBadgeBusName : nullptr;
}

// On the connection the request went on: after it, never before. A peer
// connection that closed took the request with it on the host's side.
void cancelOnHost(guint64 id, GDBusConnection* connection) {
    // The closed test matters because a badge that failed may have failed through its connection
    // closing.
    if (!shim || !connection || g_dbus_connection_is_closed(connection)) return;
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("at"));
    g_variant_builder_add(&ids, "t", id);
    // No auto start: a host that is not running has nothing to cancel and should not be launched
    // for it. No callback either, so the outcome is ignored. g_variant_new consumes the builder.
    g_dbus_connection_call(connection, badgeDestination(connection), kObjectPath, kInterface, "CancelBadges",
                           g_variant_new("(at)", &ids), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
}

// Weak references let the file manager free its files as usual. A GWeakRef must stay at one
// address while set, so each is allocated separately and the deque holds pointers. A file answered
// twice is listed twice.
void remember(NautilusFileInfo* file) {
    if (shim->answered.size() >= kAnsweredLimit) {
        // Clearing comes before the delete, since GObject still knows the address of a set weak
        // reference and would write to freed memory.
        g_weak_ref_clear(shim->answered.front());
        delete shim->answered.front();
        shim->answered.pop_front();
    }
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, file);
    shim->answered.push_back(ref);
}

void forgetAnswered() {
    for (GWeakRef* ref : shim->answered) {
        g_weak_ref_clear(ref);
        delete ref;
    }
    shim->answered.clear();
}

// Ends one badge request: finds it by id, sets emblem and column text, then tells the file manager
// it is complete. An answer, a timeout and an error all reach the completion call, since the
// folder waits for it.
void badgeArrived(GObject* source, GAsyncResult* result, gpointer data) {
    const auto id = guint64(reinterpret_cast<uintptr_t>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    try {
        // A request that cancelUpdate stopped still arrives here, with an error; its entry is
        // gone, so it is ignored.
        auto it = shim ? shim->pending.find(id) : decltype(shim->pending)::iterator{};
        if (!shim || it == shim->pending.end()) {
            // Cancelled by the file manager, or the module is gone.
        } else {
            PendingBadge p = it->second;
            // Removed before the completion call below. If the file manager calls cancelUpdate for
            // this id from inside that call, nothing is found and the references are not released
            // twice.
            shim->pending.erase(it);
            std::string label;
            if (reply) {
                const char* identifier = nullptr;
                g_variant_get(reply, "(&s)", &identifier);
                // An identifier with no badge is not an error: the label stays empty, no emblem is
                // added, and the file still completes.
                if (const auto* badge = tr::findersync::badgeIdentifier(identifier)) {
                    nautilus_file_info_add_emblem(p.file, badge->emblem.c_str());
                    label = badge->label;
                }
            } else {
                // No answer in time, or no host: the folder must go on without it.
                cancelOnHost(id, p.connection);
            }
            // Set even when empty, so an earlier label does not remain in the column.
            nautilus_file_info_add_string_attribute(p.file, kBadgeAttribute, label.c_str());
            remember(p.file);
            nautilus_info_provider_update_complete_invoke(p.complete, p.provider,
                                                          reinterpret_cast<NautilusOperationHandle*>(uintptr_t(id)),
                                                          NAUTILUS_OPERATION_COMPLETE);
            freePending(p);
        }
    } catch (...) {
    }
    // Freed after the block because `identifier` points into the reply.
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
}

// Starts a badge request and returns at once; badgeArrived finishes it. Files that need no
// question, such as those outside the observed folders, are complete immediately and get no
// handle.
NautilusOperationResult updateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* complete,
                                       NautilusOperationHandle** handle) {
    try {
        if (!shim || !shim->bus || !file) return NAUTILUS_OPERATION_COMPLETE;
        GFile* location = nautilus_file_info_get_location(file);
        if (!location) return NAUTILUS_OPERATION_COMPLETE;
        // Having a path is not enough, because GIO can give one for a remote location mounted
        // through FUSE.
        const bool local = g_file_has_uri_scheme(location, "file");
        g_object_unref(location);
        if (!local) return NAUTILUS_OPERATION_COMPLETE;
        auto path = pathOf(file);
        if (!path || !underObservedFolder(*path)) return NAUTILUS_OPERATION_COMPLETE;

        const guint64 id = ++shim->nextBadge;
        // The answer comes later, so with no peer open this request still goes on the session bus.
        // Requests made once the peer has opened use it.
        askForPeerAddress();
        GDBusConnection* connection = shim->peer ? shim->peer : shim->bus;
        // The connection is kept with the request because `peer` may change before a cancellation,
        // which has to follow on the same connection.
        PendingBadge p{provider, NAUTILUS_FILE_INFO(g_object_ref(file)), g_closure_ref(complete), g_cancellable_new(),
                       G_DBUS_CONNECTION(g_object_ref(connection))};
        shim->pending[id] = p;
        // The path travels as bytes: file names need not be UTF-8, while D-Bus strings must be.
        // The id goes along so that CancelBadges can name the request.
        g_dbus_connection_call(
            connection, badgeDestination(connection), kObjectPath, kInterface, "RequestBadge",
            g_variant_new("(@ayt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, path->data(), path->size(), 1), id),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, shim->badgeTimeoutMs, p.cancellable, badgeArrived,
            reinterpret_cast<gpointer>(uintptr_t(id)));
        *handle = reinterpret_cast<NautilusOperationHandle*>(uintptr_t(id));
        return NAUTILUS_OPERATION_IN_PROGRESS;
    } catch (...) {
        return NAUTILUS_OPERATION_COMPLETE;
    }
}

// Forgets the request without calling its completion closure. An unknown handle, for instance one
// already answered, is ignored.
void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
    try {
        if (!shim) return;
        const auto id = guint64(reinterpret_cast<uintptr_t>(handle));
        auto it = shim->pending.find(id);
        if (it == shim->pending.end()) return;
        PendingBadge p = it->second;
        // Out of the map before the cancel, so that badgeArrived finds no entry when the cancelled
        // call finishes.
        shim->pending.erase(it);
        g_cancellable_cancel(p.cancellable);
        cancelOnHost(id, p.connection);
        freePending(p);
    } catch (...) {
    }
}

// The host says every badge may have changed (the setting was switched).
void badgesReset(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer) {
    try {
        if (!shim) return;
        std::deque<GWeakRef*> files;
        // Taken out first: invalidating can make the file manager ask again, and those answers are
        // added to `answered` while this loop walks its own list.
        files.swap(shim->answered);
        for (GWeakRef* ref : files) {
            // Gives a strong reference, or null if the file is already gone; the reference must be
            // dropped after use.
            if (gpointer object = g_weak_ref_get(ref)) {
                nautilus_file_info_invalidate_extension_info(NAUTILUS_FILE_INFO(object));
                g_object_unref(object);
            }
            g_weak_ref_clear(ref);
            delete ref;
        }
    } catch (...) {
    }
}

GList* columns(NautilusColumnProvider*) {
    return g_list_append(nullptr, nautilus_column_new("TessaruneColumn::badge", kBadgeAttribute, "Tessarune",
                                                      "Tessarune snapshots of this item"));
}

// Data for one menu entry. It has its own copy of the paths because the click comes after the
// function that built the menu has returned.
struct Activation {
    FinderAction action;
    std::vector<std::string> paths;
};

// Touches no module state, so it may run after shutdown. The error covers an unreachable host as
// well as a refusal, and is only logged.
void performed(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        g_warning("tessarune: the host refused an action: %s", error->message);
        g_error_free(error);
    }
}

void activated(NautilusMenuItem*, gpointer data) {
    try {
        auto* a = static_cast<Activation*>(data);
        if (!shim || !shim->bus) return;
        GVariantBuilder paths;
        // The explicit type keeps an empty list valid, which happens for a background menu whose
        // folder did not resolve.
        g_variant_builder_init(&paths, G_VARIANT_TYPE("aay"));
        for (const auto& p : a->paths)
            g_variant_builder_add_value(
                &paths, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.data(), p.size(), sizeof(char)));
        // No cancellable is passed, so shutdown does not cancel an action the user has already
        // chosen.
        g_dbus_connection_call(shim->bus, kBusName, kObjectPath, kInterface, "Perform",
                               g_variant_new("(saay)", actionName(a->action), &paths), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, performed, nullptr);
    } catch (...) {
    }
}

// GLib calls this when the signal's closure is destroyed, so an entry that is never clicked is
// freed too.
void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Builds one top item with a submenu and returns it as a list of one, whose reference passes to
// the caller. Entries are named from the id and their position: "TessaruneItems-0",
// "TessaruneItems-1" and so on.
GList* menuItems(const FinderMenu& menu, const std::vector<std::string>& paths, const char* id) {
    NautilusMenuItem* top = nautilus_menu_item_new(id, menu.title.c_str(), menu.tip.c_str(), nullptr);
    NautilusMenu* submenu = nautilus_menu_new();
    int index = 0;
    for (const auto& entry : menu.items) {
        const std::string name = std::string(id) + "-" + std::to_string(index++);
        NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), entry.title.c_str(), nullptr, nullptr);
        if (entry.action) {
            g_signal_connect_data(item, "activate", G_CALLBACK(activated), new Activation{*entry.action, paths},
                                  freeActivation, GConnectFlags(0));
        } else {
            // An entry without an action is shown greyed out and gets no handler.
            g_object_set(item, "sensitive", FALSE, nullptr);
        }
        nautilus_menu_append_item(submenu, item);
        // The submenu holds its own reference after the append, so the one from creation is
        // dropped here, as is the submenu's own below.
        g_object_unref(item);
    }
    nautilus_menu_item_set_submenu(top, submenu);
    g_object_unref(submenu);
    return g_list_append(nullptr, top);
}

GList* fileItems(NautilusMenuProvider*, GList* files) {
    try {
        if (!shim || !files) return nullptr;
        std::vector<std::string> paths;
        for (GList* l = files; l; l = l->next) {
            auto path = pathOf(NAUTILUS_FILE_INFO(l->data));
            // One file without a path or outside the observed folders removes the menu for the
            // whole selection, so an action is never offered for just a part of it.
            if (!path || !underObservedFolder(*path)) return nullptr;
            paths.push_back(std::move(*path));
        }
        auto menu = itemMenu(shim->roots, paths);
        if (!menu) return nullptr;
        return menuItems(*menu, paths, "TessaruneItems");
    } catch (...) {
        return nullptr;
    }
}

// Unlike fileItems, this does not test the observed folders, and it builds a menu even with no
// folder or an unresolved one; the path list is then empty. A resolved folder is sent in its
// resolved form.
GList* backgroundItems(NautilusMenuProvider*, NautilusFileInfo* folder) {
    try {
        if (!shim) return nullptr;
        auto path = folder ? pathOf(folder) : std::nullopt;
        std::optional<std::string> resolved;
        if (path) resolved = shim->roots.resolve(*path);
        auto menu = backgroundMenu(shim->roots, resolved);
        std::vector<std::string> paths;
        if (resolved) paths.push_back(*resolved);
        return menuItems(menu, paths, "TessaruneFolder");
    } catch (...) {
        return nullptr;
    }
}

void providerInit(gpointer iface, gpointer) {
    auto* menu = static_cast<NautilusMenuProviderInterface*>(iface);
    menu->get_file_items = fileItems;
    menu->get_background_items = backgroundItems;
}

void infoInit(gpointer iface, gpointer) {
    auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
    info->update_file_info = updateFileInfo;
    info->cancel_update = cancelUpdate;
}

void columnInit(gpointer iface, gpointer) {
    static_cast<NautilusColumnProviderInterface*>(iface)->get_columns = columns;
}

}  // namespace

#define ENTRY_POINT __attribute__((visibility("default")))

extern "C" {

// Registers one type that implements the menu, info and column interfaces, then starts the
// asynchronous chain that goes on in busArrived.
ENTRY_POINT void nautilus_module_initialize(GTypeModule* module) {
    try {
        static const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                       sizeof(GObject),      0,       nullptr, nullptr};
        providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "TessaruneMenuProvider", &info, GTypeFlags(0));
        static const GInterfaceInfo menuInfo = {providerInit, nullptr, nullptr};
        g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuInfo);
        static const GInterfaceInfo infoInfo = {infoInit, nullptr, nullptr};
        g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoInfo);
        static const GInterfaceInfo columnInfo = {columnInit, nullptr, nullptr};
        g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_COLUMN_PROVIDER, &columnInfo);
        // Must exist before g_bus_get, whose callback drops the connection if it finds no state.
        shim = new Shim;
        shim->cancellable = g_cancellable_new();
        // Tests shorten the limit.
        if (const char* limit = std::getenv("TESSARUNE_BADGE_TIMEOUT_MS"); limit && std::atoi(limit) > 0)
            shim->badgeTimeoutMs = std::atoi(limit);
        g_bus_get(G_BUS_TYPE_SESSION, shim->cancellable, busArrived, nullptr);
    } catch (...) {
    }
}

ENTRY_POINT void nautilus_module_shutdown(void) {
    try {
        if (!shim) return;
        // Stops the start-up chain. The cancelled calls still run their callbacks later, and by
        // then `shim` is null, so they only release what they were given.
        g_cancellable_cancel(shim->cancellable);
        g_object_unref(shim->cancellable);
        // Waiting files are dropped without a completion call. The entries stay in the map, which
        // is deleted with the shim, so nothing releases them again.
        for (auto& [id, p] : shim->pending) {
            g_cancellable_cancel(p.cancellable);
            freePending(p);
        }
        forgetAnswered();
        dropPeer();
        if (shim->bus) {
            // Unsubscribed while the connection is still held, so that no signal handler remains
            // registered for the unloaded module.
            g_dbus_connection_signal_unsubscribe(shim->bus, shim->subscription);
            g_dbus_connection_signal_unsubscribe(shim->bus, shim->resetSubscription);
            g_object_unref(shim->bus);
        }
        delete shim;
        shim = nullptr;
    } catch (...) {
    }
}

ENTRY_POINT void nautilus_module_list_types(const GType** types, int* count) {
    // Static because the caller receives a pointer to it that must outlast this call. If
    // registration did not happen the type is 0 and the count is 0.
    static GType list[1];
    list[0] = providerType;
    *types = list;
    *count = providerType ? 1 : 0;
}

}  // extern "C"
