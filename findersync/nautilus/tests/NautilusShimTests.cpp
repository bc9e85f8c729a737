// The extension as the file manager loads it: dlopen, the module entry
// points, file objects of our own, and a scripted host on a private bus.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <glib-object.h>
#include <gio/gio.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/mounts/MountTable.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// ---- File objects: the location, and what the extension sets on them.
struct TestFile {
    // The GObject header has to come first: one pointer is cast between GObject, NautilusFileInfo
    // and TestFile, which works only while the header sits at offset zero.
    GObject parent;
    GFile* location;
    // GObject hands out zeroed memory and runs no C++ constructors, so the containers are held by
    // pointer, created in testFileInit and deleted in testFileFinalize.
    std::vector<std::string>* emblems;
    std::map<std::string, std::string>* attributes;
    int* invalidations;
};
TestFile* testFile(NautilusFileInfo* info) { return reinterpret_cast<TestFile*>(info); }
// The interface gives the caller a reference of its own, so one is added here. Without it the
// caller's unref would take away the one that testFileFinalize drops.
GFile* testFileLocation(NautilusFileInfo* info) { return G_FILE(g_object_ref(testFile(info)->location)); }
void testFileAddEmblem(NautilusFileInfo* info, const char* name) { testFile(info)->emblems->push_back(name); }
void testFileAddAttribute(NautilusFileInfo* info, const char* name, const char* value) {
    (*testFile(info)->attributes)[name] = value;
}
void testFileInvalidate(NautilusFileInfo* info) { ++*testFile(info)->invalidations; }
// Fills four slots of the interface, enough for an extension that reads the location, sets emblems
// and columns and asks for a refresh. Code that calls another file info method on a TestFile needs
// its slot added here.
void testFileInterface(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusFileInfoInterface*>(iface);
    i->get_location = testFileLocation;
    i->add_emblem = testFileAddEmblem;
    i->add_string_attribute = testFileAddAttribute;
    i->invalidate_extension_info = testFileInvalidate;
}
// Runs inside g_object_new, before fileAt or fileAtURI stores the location, so the location is
// still null here.
void testFileInit(GTypeInstance* instance, gpointer) {
    auto* f = reinterpret_cast<TestFile*>(instance);
    f->emblems = new std::vector<std::string>;
    f->attributes = new std::map<std::string, std::string>;
    f->invalidations = new int(0);
}
// Drops what testFileInit and the factory functions put in, then chains up to GObject's own
// finalizer as the last step. The location must have been set by then, because g_object_unref does
// not accept null.
void testFileFinalize(GObject* object) {
    auto* f = reinterpret_cast<TestFile*>(object);
    g_object_unref(f->location);
    delete f->emblems;
    delete f->attributes;
    delete f->invalidations;
    G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}
void testFileClassInit(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = testFileFinalize; }
// A type name can be registered once per process, so the registration sits in the initializer of a
// function-local static and later calls return the stored type.
GType testFileType() {
    static GType type = [] {
        GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, testFileClassInit, nullptr, nullptr,
                          sizeof(TestFile),     0,       testFileInit, nullptr};
        GType t = g_type_register_static(G_TYPE_OBJECT, "TessaruneTestFile", &info, GTypeFlags(0));
        GInterfaceInfo file = {testFileInterface, nullptr, nullptr};
        g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &file);
        return t;
    }();
    return type;
}
// The caller owns the returned reference. The location is set straight after construction, before
// any other code sees the object.
NautilusFileInfo* fileAt(const std::string& path) {
    auto* f = reinterpret_cast<TestFile*>(g_object_new(testFileType(), nullptr));
    f->location = g_file_new_for_path(path.c_str());
    return NAUTILUS_FILE_INFO(f);
}
NautilusFileInfo* fileAtURI(const std::string& uri) {
    auto* f = reinterpret_cast<TestFile*>(g_object_new(testFileType(), nullptr));
    f->location = g_file_new_for_uri(uri.c_str());
    return NAUTILUS_FILE_INFO(f);
}

// ---- A type module that loads nothing itself.
gboolean moduleLoad(GTypeModule*) { return TRUE; }
void moduleUnload(GTypeModule*) {}
// GTypeModule leaves load and unload to its subclasses, and g_type_module_use calls load, so both
// need a function even though there is nothing to do.
void moduleClassInit(gpointer klass, gpointer) {
    G_TYPE_MODULE_CLASS(klass)->load = moduleLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = moduleUnload;
}
// Call this once per process: unlike testFileType it has no static guard, and the type name can't
// be registered twice. SetUpTestSuite keeps to that by returning early once the provider exists.
GTypeModule* makeModule() {
    GTypeInfo info = {sizeof(GTypeModuleClass), nullptr, nullptr, moduleClassInit, nullptr, nullptr,
                      sizeof(GTypeModule),      0,       nullptr, nullptr};
    GType t = g_type_register_static(G_TYPE_TYPE_MODULE, "TessaruneTestModule", &info, GTypeFlags(0));
    auto* module = G_TYPE_MODULE(g_object_new(t, nullptr));
    // The use count is raised and not lowered again, so the types the extension registers through
    // this module stay usable until the process ends.
    g_type_module_use(module);
    return module;
}

// ---- The scripted host.
const char* kHostXml = R"(<node><interface name="com.brambleoak.tessarune.FinderSync">
  <method name="Roots"><arg type="s" direction="out"/></method>
  <method name="Perform"><arg type="s" direction="in"/><arg type="aay" direction="in"/></method>
  <method name="RequestBadge"><arg type="ay" direction="in"/><arg type="t" direction="in"/>
    <arg type="s" direction="out"/></method>
  <method name="CancelBadges"><arg type="at" direction="in"/></method>
  <method name="BadgeAddress"><arg type="s" direction="out"/></method>
  <signal name="RootsChanged"/><signal name="BadgesReset"/></interface></node>)";

struct FakeHost {
    std::string roots;
    // An invocation stays open until a value is returned for it, so keeping the pointer is what
    // makes the caller wait.
    std::vector<GDBusMethodInvocation*> pendingRoots;  // answered when the test says
    std::vector<std::pair<std::string, std::vector<std::string>>> performed;
    // An entry lives from the request until answerBadge, also when the caller has cancelled or
    // given up meanwhile. That lets a test send an answer that comes too late.
    std::map<guint64, std::pair<std::string, GDBusMethodInvocation*>> badgeCalls;  // id → path, call
    std::vector<guint64> cancelled;
    // The names the badge methods were sent to ("" on a peer connection).
    std::set<std::string> badgeDestinations;
    // What BadgeAddress answers, and how often it was asked.
    std::string peerAddress;
    int addressAsked = 0;
    // Compared by address with the connection of each call, to tell calls on the bus from those on
    // a peer socket.
    GDBusConnection* sessionConnection = nullptr;
    // Each badge method as "<method> <id> session|peer", in order.
    std::vector<std::string> badgeLog;

    // Serves both the session bus object and the peer socket's object. GDBus checks calls against
    // the interface description first, so the argument formats below match and what falls through
    // to the end is Perform. Each branch must either answer the invocation or store it, or the
    // caller would wait until its time-out.
    static void call(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* host = static_cast<FakeHost*>(data);
        if (std::string(method) == "Roots") {
            // Held back without an answer, so a test can look at the menus while the roots are
            // still unknown. answerRoots lets it go.
            host->pendingRoots.push_back(invocation);
            return;
        }
        if (std::string(method) == "BadgeAddress") {
            ++host->addressAsked;
            // The address is an empty string until a test sets one, and that is sent as it stands.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", host->peerAddress.c_str()));
            return;
        }
        const char* via = connection == host->sessionConnection ? "session" : "peer";
        if (std::string(method) == "RequestBadge" || std::string(method) == "CancelBadges") {
            const char* destination = g_dbus_message_get_destination(g_dbus_method_invocation_get_message(invocation));
            host->badgeDestinations.insert(destination ? destination : "");
        }
        if (std::string(method) == "RequestBadge") {
            GVariant* bytes = nullptr;
            guint64 id = 0;
            // The path travels as bytes, since file names on Linux need not be valid UTF-8. The
            // array points into the variant, so the string is built with an explicit length before
            // the variant is released.
            g_variant_get(parameters, "(@ayt)", &bytes, &id);
            gsize n = 0;
            auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
            host->badgeCalls[id] = {std::string(data, n), invocation};
            // Request 7 on the bus is logged as "RequestBadge 7 session"; the tests compare these
            // texts whole.
            host->badgeLog.push_back("RequestBadge " + std::to_string(id) + " " + via);
            g_variant_unref(bytes);
            return;
        }
        if (std::string(method) == "CancelBadges") {
            GVariantIter* iter = nullptr;
            g_variant_get(parameters, "(at)", &iter);
            guint64 id = 0;
            // One call can carry several ids. With 4 and 9 it adds two entries to the cancelled
            // list and two lines to the log, in the order sent.
            while (g_variant_iter_next(iter, "t", &id)) {
                host->cancelled.push_back(id);
                host->badgeLog.push_back("CancelBadges " + std::to_string(id) + " " + via);
            }
            g_variant_iter_free(iter);
            // A method without results still needs a reply; null stands for the empty tuple.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const char* action = nullptr;
        GVariantIter* iter = nullptr;
        // The action is borrowed from the parameters, which are valid during this call, and is
        // copied into a string when it is stored below.
        g_variant_get(parameters, "(&saay)", &action, &iter);
        std::vector<std::string> paths;
        GVariant* bytes = nullptr;
        // Each step returns a new reference, released after the bytes are copied, and null at the
        // end of the array.
        while ((bytes = g_variant_iter_next_value(iter))) {
            gsize n = 0;
            auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
            paths.emplace_back(data, n);
            g_variant_unref(bytes);
        }
        g_variant_iter_free(iter);
        host->performed.push_back({action, paths});
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Returning a value consumes the invocation, so its entry goes too and an id can be answered
    // once. An unknown id fails the test but leaves only this function, as ASSERT does.
    void answerBadge(guint64 id, const char* identifier) {
        auto it = badgeCalls.find(id);
        ASSERT_NE(it, badgeCalls.end());
        g_dbus_method_invocation_return_value(it->second.second, g_variant_new("(s)", identifier));
        badgeCalls.erase(it);
    }
    // Every waiting call gets the same text, the value of roots at this moment, so set roots
    // first. The list is emptied because the invocations are used up.
    void answerRoots() {
        for (auto* inv : pendingRoots) g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", roots.c_str()));
        pendingRoots.clear();
    }
};

// The host's Roots() document: one root, one observed folder.
std::string rootsObserving(const std::string& mountPoint, const std::string& folder) {
    // The nested braces make "roots" an array with one object and "observed" an array with one
    // string. For mount point /home and folder /home/x the result has mountPath "/home",
    // isSystemData false and observed ["/home/x"]; only the mount point "/" gives true.
    return nlohmann::json{{"roots", {{{"mountPath", mountPoint},
                                      {"volumeUUID", "UUID-T"},
                                      {"volumeName", "T"},
                                      {"isSystemData", mountPoint == "/"},
                                      {"topLevelDirs", nlohmann::json::array()}}}},
                          {"observed", {folder}}}
        .dump();
}

using GetFileItems = GList* (*)(NautilusMenuProvider*, GList*);

struct MenuEntry {
    std::string label;
    bool sensitive;
    // Lets whole menus be compared with one EXPECT_EQ, covering order, labels and whether each
    // entry can be clicked.
    bool operator==(const MenuEntry&) const = default;
};

struct ShimFixture : ::testing::Test {
    // Once per process, for every suite: the module is loaded only once.
    static void SetUpTestSuite() {
        // Badges inherits this function, so it runs once per suite. A second pass would register
        // the module type and the bus object again.
        if (provider) return;
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(address) << (error ? error->message : "");
        // A connection of its own rather than the process-wide one from g_bus_get, so the scripted
        // host has its own unique name on the bus although it shares the process with the
        // extension.
        hostBus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        ASSERT_TRUE(hostBus);
        host.sessionConnection = hostBus;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kHostXml, nullptr);
        static const GDBusInterfaceVTable vtable = {FakeHost::call, nullptr, nullptr, {}};
        // Calls are dispatched in the main context that is the thread default at registration,
        // here the one the tests iterate. So FakeHost::call runs only while a test turns the main
        // loop, and the host's fields need no lock.
        g_dbus_connection_register_object(hostBus, "/com/brambleoak/tessarune/findersync", node->interfaces[0],
                                          &vtable, &host, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Like the host, one name for badges and one for the rest.
        for (const char* name : {"com.brambleoak.tessarune.findersync", "com.brambleoak.tessarune.findersync.Badges"}) {
            // Flag 4 is "do not queue" in the D-Bus specification. The names are requested before
            // the extension is loaded, so that its first calls find an owner.
            GVariant* owned = g_dbus_connection_call_sync(
                hostBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            ASSERT_TRUE(owned);
            g_variant_unref(owned);
        }

        ::setenv("TESSARUNE_BADGE_TIMEOUT_MS", "1500", 1);
        // Comes after the environment variable is set and the host is on the bus, so both are in
        // place whenever the extension looks. RTLD_NOW turns an unresolved symbol into a failure
        // here instead of a crash later. The handle is never closed, because the registered types
        // point into the library's code.
        void* handle = dlopen(TESSARUNE_SHIM_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle) << dlerror();
        auto init = reinterpret_cast<void (*)(GTypeModule*)>(dlsym(handle, "nautilus_module_initialize"));
        auto list = reinterpret_cast<void (*)(const GType**, int*)>(dlsym(handle, "nautilus_module_list_types"));
        ASSERT_TRUE(init && list);
        // The types can be listed only after initialization has registered them through the
        // module, the same order the file manager follows.
        init(makeModule());
        const GType* types = nullptr;
        int count = 0;
        list(&types, &count);
        ASSERT_EQ(count, 1);
        // One object plays both roles: the menu tests use it as a menu provider, and Badges casts
        // it to an info provider.
        provider = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
    }

    static void iterate() {
        // Handles what is ready without blocking and stops when nothing is left. The limit of 200
        // rounds ends the loop even if a source is ready every time.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }
    // Runs the main loop until the condition holds; the bus is local, so
    // a few thousand rounds are plenty.
    template <class F>
    static bool until(F condition) {
        // With 1 ms of sleep a round, 5000 rounds last at least 5 seconds, well over the badge
        // limit of 1500 ms set above. Lowering the count under that limit would break the time-out
        // test.
        for (int i = 0; i < 5000; ++i) {
            if (condition()) return true;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        // The last round may have made the condition true, so it is checked once more.
        return condition();
    }

    // A null list means the extension offers nothing and gives an empty result. Otherwise one top
    // item is expected, and the entries are read from its submenu. The items stay the caller's to
    // free; the strings and the menu from g_object_get are new references and are released here.
    static std::vector<MenuEntry> entries(GList* items, std::string* tip = nullptr) {
        std::vector<MenuEntry> out;
        if (!items) return out;
        EXPECT_EQ(g_list_length(items), 1u);
        NautilusMenu* menu = nullptr;
        char* label = nullptr;
        char* itemTip = nullptr;
        g_object_get(items->data, "menu", &menu, "label", &label, "tip", &itemTip, nullptr);
        EXPECT_STREQ(label, "Tessarune");
        if (tip && itemTip) *tip = itemTip;
        g_free(label);
        g_free(itemTip);
        GList* inner = nautilus_menu_get_items(menu);
        for (GList* l = inner; l; l = l->next) {
            char* text = nullptr;
            gboolean sensitive = FALSE;
            g_object_get(l->data, "label", &text, "sensitive", &sensitive, nullptr);
            out.push_back({text, bool(sensitive)});
            g_free(text);
        }
        nautilus_menu_item_list_free(inner);
        g_object_unref(menu);
        return out;
    }

    // Passing keep hands the item list to the caller, who must free it; otherwise it is freed
    // here.
    static std::vector<MenuEntry> itemMenu(const std::vector<std::string>& paths, GList** keep = nullptr) {
        GList* files = nullptr;
        for (const auto& p : paths) files = g_list_append(files, fileAt(p));
        GList* items = nautilus_menu_provider_get_file_items(provider, files);
        // The file objects are released before any item is activated, so an item has to hold for
        // itself whatever it needs for its action.
        g_list_free_full(files, g_object_unref);
        auto out = entries(items);
        if (keep) *keep = items;
        else if (items) nautilus_menu_item_list_free(items);
        return out;
    }
    static std::vector<MenuEntry> folderMenu(const std::string& path, std::string* tip = nullptr) {
        NautilusFileInfo* folder = fileAt(path);
        GList* items = nautilus_menu_provider_get_background_items(provider, folder);
        g_object_unref(folder);
        auto out = entries(items, tip);
        nautilus_menu_item_list_free(items);
        return out;
    }

    static inline GDBusConnection* hostBus = nullptr;
    static inline FakeHost host;
    static inline NautilusMenuProvider* provider = nullptr;
};

TEST_F(ShimFixture, MenusFollowTheHostsRootsAndActionsReachIt) {
    tr::testing::TempDir dir("shim");
    char real[PATH_MAX];
    // The path is resolved once, so the mount lookup, the roots document and the file objects all
    // use the same spelling even if the temporary directory lies behind a symbolic link.
    ASSERT_TRUE(::realpath(dir.path().c_str(), real));
    const std::string folder = real;
    for (const char* name : {"a", "b c"}) std::ofstream(folder + "/" + name) << "x";
    auto mount = tr::MountTable::entryHolding(folder);
    ASSERT_TRUE(mount);
    host.roots = rootsObserving(mount->mountPoint, folder);

    // The host holds its answer: the menus come at once, in their
    // unavailable form, without waiting for it.
    ASSERT_TRUE(until([] { return !host.pendingRoots.empty(); }));
    // The third entry is only a notice. It also makes the unavailable menu three entries long,
    // against two in the working one, and the wait further down tells them apart by that size.
    const std::vector<MenuEntry> disabled = {{"Browse Version History\u2026", false},
                                             {"Create Safety Snapshot", false},
                                             {"Not available at this location", false}};
    std::string tip;
    EXPECT_EQ(folderMenu(folder, &tip), disabled);
    EXPECT_EQ(tip, "Tessarune: browse this folder's version history or create a safety snapshot");
    EXPECT_TRUE(itemMenu({folder + "/a"}).empty());
    // The call is still open after both menus were built, which proves that neither waited for the
    // answer.
    EXPECT_FALSE(host.pendingRoots.empty());

    host.answerRoots();
    // The menu is requested anew each round, because the reply reaches the extension only when the
    // main loop delivers it.
    ASSERT_TRUE(until([&] { return folderMenu(folder).size() == 2; }));

    // Restoring is offered for a single file only. One path outside the observed folder empties
    // the menu for the whole selection, and so does the volume root, which lies above that folder.
    struct Case {
        const char* name;
        std::vector<std::string> selected;
        std::vector<MenuEntry> items;
    } cases[] = {
        {"one file", {folder + "/a"}, {{"Restore Previous Version\u2026", true}, {"Create Safety Snapshot", true}}},
        {"two files", {folder + "/a", folder + "/b c"}, {{"Create Safety Snapshot", true}}},
        {"one file off the observed folders", {folder + "/a", "/proc/version"}, {}},
        {"the observed folder's volume root", {mount->mountPoint}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(itemMenu(c.selected), c.items);
    }
    EXPECT_EQ(folderMenu("/proc"), disabled);

    // Activation sends the action and the paths, as bytes.
    GList* items = nullptr;
    // The name with a space shows that a path arrives as one element. For two files the submenu
    // holds a single entry, so the first inner item is the snapshot action.
    itemMenu({folder + "/a", folder + "/b c"}, &items);
    NautilusMenu* menu = nullptr;
    g_object_get(items->data, "menu", &menu, nullptr);
    GList* inner = nautilus_menu_get_items(menu);
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(inner->data));
    nautilus_menu_item_list_free(inner);
    g_object_unref(menu);
    nautilus_menu_item_list_free(items);
    ASSERT_TRUE(until([] { return !host.performed.empty(); }));
    EXPECT_EQ(host.performed[0].first, "create-snapshots");
    EXPECT_EQ(host.performed[0].second, (std::vector<std::string>{folder + "/a", folder + "/b c"}));
}

// Completions the extension hands back to the file manager.
struct Completion {
    NautilusOperationHandle* handle;
    int result;
};
std::vector<Completion> completions;
// Stands in for the file manager's callback and records the call instead of passing it on. The
// values are the provider, the handle and the result, so the handle is at index 1 and the result
// at index 2.
void completionMarshal(GClosure*, GValue*, guint count, const GValue* params, gpointer, gpointer) {
    if (count == 3) completions.push_back({static_cast<NautilusOperationHandle*>(g_value_get_pointer(&params[1])),
                                           g_value_get_enum(&params[2])});
}

struct Asked {
    NautilusOperationResult result;
    NautilusOperationHandle* handle;
};
Asked askInfo(NautilusInfoProvider* info, NautilusFileInfo* file) {
    GClosure* closure = g_closure_new_simple(sizeof(GClosure), nullptr);
    g_closure_set_marshal(closure, completionMarshal);
    // A new closure has one floating reference. Ref makes two and sink removes the floating one,
    // which leaves one that belongs to this function. It is dropped after the call, so an
    // extension that completes later must have taken its own.
    g_closure_ref(closure);
    g_closure_sink(closure);
    // Stays null unless the extension sets it, so it means something only when the result is "in
    // progress".
    NautilusOperationHandle* handle = nullptr;
    auto result = nautilus_info_provider_update_file_info(info, file, closure, &handle);
    g_closure_unref(closure);
    return {result, handle};
}

struct Badges : ShimFixture {
    void SetUp() override {
        // One folder for the suite: a test then never sees the roots of the one before.
        static tr::testing::TempDir dir{"shim-badges"};
        ASSERT_TRUE(::realpath(dir.path().c_str(), real));
        folder = real;
        auto mount = tr::MountTable::entryHolding(folder);
        ASSERT_TRUE(mount);
        host.roots = rootsObserving(mount->mountPoint, folder);
        // Makes the extension fetch the roots again. The signal goes out first, then the new Roots
        // call is awaited and answered; the text has to be in host.roots before that.
        g_dbus_connection_emit_signal(hostBus, nullptr, "/com/brambleoak/tessarune/findersync",
                                      "com.brambleoak.tessarune.FinderSync", "RootsChanged", nullptr, nullptr);
        ASSERT_TRUE(until([] { return !host.pendingRoots.empty(); }));
        host.answerRoots();
        info = NAUTILUS_INFO_PROVIDER(provider);
        // A test before may leave a completion behind (its time-out's).
        completions.clear();
        // The new roots are in force once a file of the folder waits for the host.
        std::ofstream(folder + "/probe") << "x";
        NautilusFileInfo* probe = fileAt(folder + "/probe");
        // Until the new roots are in force the file counts as unobserved and the update completes
        // at once, so asking is repeated until one stays in progress.
        ASSERT_TRUE(until([&] { return askInfo(info, probe).result == NAUTILUS_OPERATION_IN_PROGRESS; }));
        auto id = callFor(folder + "/probe");
        ASSERT_TRUE(id);
        // An empty identifier means no badge. Answering ends the probe's request, and the lists
        // are cleared after it so that each test starts with no completions and no cancellations.
        host.answerBadge(*id, "");
        ASSERT_TRUE(until([] { return !completions.empty(); }));
        g_object_unref(probe);
        completions.clear();
        host.cancelled.clear();
    }
    // Turns the main loop until a request for this path has arrived, and returns no value if none
    // does. If several are open for one path, the highest id wins, as the map is walked in
    // ascending order.
    std::optional<guint64> callFor(const std::string& path) {
        std::optional<guint64> id;
        until([&] {
            for (auto& [i, call] : host.badgeCalls)
                if (call.first == path) id = i;
            return id.has_value();
        });
        return id;
    }

    char real[PATH_MAX] = {};
    std::string folder;
    NautilusInfoProvider* info = nullptr;
};

TEST_F(Badges, OnlyObservedFilesWaitForTheHost) {
    // One file lies outside the observed folder, the other has no local path at all. Both must
    // complete at once, without a question to the host.
    for (const char* outside : {"/proc/version", "trash:///a"}) {
        SCOPED_TRACE(outside);
        NautilusFileInfo* file = std::string(outside).starts_with("/") ? fileAt(outside) : fileAtURI(outside);
        EXPECT_EQ(askInfo(info, file).result, NAUTILUS_OPERATION_COMPLETE);
        g_object_unref(file);
    }
    // Gives a request sent by mistake the chance to arrive; without it the checks below would pass
    // too early.
    iterate();
    EXPECT_TRUE(host.badgeCalls.empty());
    EXPECT_TRUE(completions.empty());

    struct Case {
        const char* name;
        const char* answer;
        std::vector<std::string> emblems;
        const char* column;
    } cases[] = {
        {"kept in three snapshots", "history-3", {"tessarune-history"}, "3 Tessarune snapshots"},
        {"changed since", "modified", {"tessarune-modified"}, "Modified since last Tessarune snapshot"},
        {"nothing kept", "", {}, ""},
    };
    // The objects are kept past the loop because the reset at the end of the test needs them
    // alive.
    std::vector<NautilusFileInfo*> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        const std::string path = folder + "/" + c.name;
        std::ofstream(path) << "x";
        NautilusFileInfo* file = fileAt(path);
        files.push_back(file);
        auto asked = askInfo(info, file);
        ASSERT_EQ(asked.result, NAUTILUS_OPERATION_IN_PROGRESS);
        auto id = callFor(path);
        ASSERT_TRUE(id);
        EXPECT_TRUE(completions.empty());
        host.answerBadge(*id, c.answer);
        ASSERT_TRUE(until([] { return !completions.empty(); }));
        // Keeps the loop going after the first completion, so that a second one for the same
        // request would be counted.
        iterate();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].handle, asked.handle);
        EXPECT_EQ(completions[0].result, NAUTILUS_OPERATION_COMPLETE);
        EXPECT_EQ(*reinterpret_cast<TestFile*>(file)->emblems, c.emblems);
        // Looking up a missing attribute yields an empty string, so the last case accepts both an
        // empty column and one that was never set.
        EXPECT_EQ((*reinterpret_cast<TestFile*>(file)->attributes)["tessarune_badge"], c.column);
    }

    // The file manager cancels: no completion, the host is told, a late answer is dropped.
    completions.clear();
    std::ofstream(folder + "/cancelled") << "x";
    NautilusFileInfo* gone = fileAt(folder + "/cancelled");
    auto asked = askInfo(info, gone);
    auto id = callFor(folder + "/cancelled");
    ASSERT_TRUE(id);
    nautilus_info_provider_cancel_update(info, asked.handle);
    // Compares the whole list, which works because SetUp cleared it: exactly this id must be
    // cancelled, and once.
    ASSERT_TRUE(until([&] { return host.cancelled == std::vector<guint64>{*id}; }));
    host.answerBadge(*id, "history-1");
    // A dropped answer leaves nothing to wait for, so the loop is turned a fixed number of times
    // before checking that nothing happened.
    for (int i = 0; i < 50; ++i) iterate();
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(reinterpret_cast<TestFile*>(gone)->emblems->empty());
    g_object_unref(gone);
    // Both on the badge name: the host reads them in order on one connection.
    EXPECT_EQ(host.badgeDestinations, std::set<std::string>{"com.brambleoak.tessarune.findersync.Badges"});

    // A reset makes the file manager ask again for the answered files still alive.
    g_object_unref(files.back());
    files.pop_back();
    g_dbus_connection_emit_signal(hostBus, nullptr, "/com/brambleoak/tessarune/findersync",
                                  "com.brambleoak.tessarune.FinderSync", "BadgesReset", nullptr, nullptr);
    ASSERT_TRUE(until([&] {
        for (auto* f : files)
            if (*reinterpret_cast<TestFile*>(f)->invalidations != 1) return false;
        return true;
    }));
    for (auto* f : files) g_object_unref(f);
}

TEST_F(Badges, AnUnansweredRequestCompletesWithoutEmblemAtTheLimit) {
    std::ofstream(folder + "/slow") << "x";
    NautilusFileInfo* file = fileAt(folder + "/slow");
    auto asked = askInfo(info, file);
    ASSERT_EQ(asked.result, NAUTILUS_OPERATION_IN_PROGRESS);
    auto id = callFor(folder + "/slow");
    ASSERT_TRUE(id);
    // The host never answers; after the (shortened) limit the folder goes on.
    ASSERT_TRUE(until([] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].handle, asked.handle);
    EXPECT_TRUE(reinterpret_cast<TestFile*>(file)->emblems->empty());
    // Giving up also tells the host, so a request that ran into the limit is cancelled there just
    // like one the file manager dropped.
    ASSERT_TRUE(until([&] { return host.cancelled == std::vector<guint64>{*id}; }));
    // The host object outlives the test, so the late answer also removes the open call from its
    // map.
    host.answerBadge(*id, "history-1");
    g_object_unref(file);
}

// The host's own socket: a GDBus server whose connections serve the same object.
struct PeerServer {
    PeerServer() {
        char* guid = g_dbus_generate_guid();
        GError* error = nullptr;
        const std::string address = "unix:path=" + dir.path() + "/badges";
        server = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
        g_free(guid);
        EXPECT_TRUE(server) << (error ? error->message : "");
        // Connected before the server starts, so no client can arrive without a handler.
        g_signal_connect(server, "new-connection", G_CALLBACK(accepted), this);
        g_dbus_server_start(server);
    }
    ~PeerServer() {
        closeAll();
        g_dbus_server_stop(server);
        g_object_unref(server);
    }
    void closeAll() {
        for (auto* c : connections) {
            // Closing is what the client notices; the reference taken in accepted is dropped
            // afterwards. The list ends up empty, so the destructor may call this again after a
            // test has.
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        connections.clear();
    }
    std::string address() const { return g_dbus_server_get_client_address(server); }
    static gboolean accepted(GDBusServer*, GDBusConnection* c, gpointer data) {
        auto* self = static_cast<PeerServer*>(data);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kHostXml, nullptr);
        static const GDBusInterfaceVTable vtable = {FakeHost::call, nullptr, nullptr, {}};
        // Done inside the signal handler, because GDBus holds back a new connection's messages
        // until the handler has returned. The first request thus finds the object registered.
        g_dbus_connection_register_object(c, "/com/brambleoak/tessarune/findersync", node->interfaces[0], &vtable,
                                          self->host, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The extra reference keeps the connection open after the handler returns, and TRUE claims
        // it.
        self->connections.push_back(G_DBUS_CONNECTION(g_object_ref(c)));
        return TRUE;
    }

    // Declared first because the constructor builds the socket path from it; it is also destroyed
    // last, after the server has stopped.
    tr::testing::TempDir dir{"shim-peer"};
    GDBusServer* server = nullptr;
    FakeHost* host = nullptr;
    std::vector<GDBusConnection*> connections;
};

// Once the host tells an address the shim moves its requests and their
// cancellations there; when that connection closes it goes back to the
// session bus and asks again.
TEST_F(Badges, RequestsMoveToTheHostsSocketAndBack) {
    PeerServer peer;
    // The host pointer is copied when a client connects, so it has to be set before the address is
    // published.
    peer.host = &host;
    host.peerAddress = peer.address();
    host.badgeLog.clear();
    // The shim asks for the address at its next request.
    int n = 0;
    // Uses a new file each time, peer-1, peer-2 and so on, so callFor can't find an older request.
    // The last log line then shows which way this request went.
    auto ask = [&](std::string* via, NautilusFileInfo** kept = nullptr) {
        const std::string path = folder + "/peer-" + std::to_string(++n);
        std::ofstream(path) << "x";
        NautilusFileInfo* file = fileAt(path);
        auto asked = askInfo(info, file);
        EXPECT_EQ(asked.result, NAUTILUS_OPERATION_IN_PROGRESS);
        auto id = callFor(path);
        EXPECT_TRUE(id);
        *via = host.badgeLog.empty() ? "" : host.badgeLog.back();
        if (kept) *kept = file;
        else g_object_unref(file);
        return std::make_pair(id.value_or(0), asked.handle);
    };
    // The requests go on the session bus until the answer to one's question
    // for the address opened the connection.
    std::string via;
    NautilusFileInfo* file = nullptr;
    std::pair<guint64, NautilusOperationHandle*> onPeer{};
    // The address arrives and the connection opens while the main loop runs, so an unknown number
    // of requests still use the bus. Each is answered and its completion cleared before the next;
    // 20 rounds is the limit.
    for (int i = 0; i < 20 && !via.ends_with(" peer"); ++i) {
        if (file) g_object_unref(file);
        onPeer = ask(&via, &file);
        if (via.ends_with(" peer")) break;
        EXPECT_EQ(via, "RequestBadge " + std::to_string(onPeer.first) + " session");
        host.answerBadge(onPeer.first, "");
        ASSERT_TRUE(until([] { return completions.size() == 1; }));
        completions.clear();
    }
    ASSERT_EQ(via, "RequestBadge " + std::to_string(onPeer.first) + " peer");
    EXPECT_EQ(peer.connections.size(), 1u);

    // On the socket: one completion with the emblem.
    host.answerBadge(onPeer.first, "history-3");
    ASSERT_TRUE(until([] { return !completions.empty(); }));
    iterate();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].handle, onPeer.second);
    EXPECT_EQ(*reinterpret_cast<TestFile*>(file)->emblems, std::vector<std::string>{"tessarune-history"});
    g_object_unref(file);
    completions.clear();

    // A cancellation follows its request on the socket; a late answer is dropped.
    auto third = ask(&via);
    nautilus_info_provider_cancel_update(info, third.second);
    // The log's last line gives both the id and the route, so a cancellation sent over the bus
    // would not pass.
    ASSERT_TRUE(until([&] { return host.badgeLog.back() == "CancelBadges " + std::to_string(third.first) + " peer"; }));
    host.answerBadge(third.first, "history-1");
    for (int i = 0; i < 50; ++i) iterate();
    EXPECT_TRUE(completions.empty());

    // The host goes: the request waiting on the socket completes once, without
    // emblem; the next goes on the session bus, which asks for the address again.
    auto fourth = ask(&via);
    EXPECT_EQ(via, "RequestBadge " + std::to_string(fourth.first) + " peer");
    // Taken before the connection closes, so the check further down can demand exactly one more
    // question.
    const int asked = host.addressAsked;
    // Emptied before the close, so that when the extension asks again it gets no socket to move to
    // and stays on the session bus.
    host.peerAddress.clear();
    peer.closeAll();
    // This call came over the connection just closed, so it is taken out of the map without an
    // answer.
    host.badgeCalls.erase(fourth.first);
    ASSERT_TRUE(until([] { return completions.size() == 1; }));
    iterate();
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].handle, fourth.second);
    completions.clear();
    auto fifth = ask(&via);
    EXPECT_EQ(via, "RequestBadge " + std::to_string(fifth.first) + " session");
    ASSERT_TRUE(until([&] { return host.addressAsked == asked + 1; }));
    host.answerBadge(fifth.first, "modified");
    ASSERT_TRUE(until([] { return completions.size() == 1; }));
    completions.clear();
}

}  // namespace
