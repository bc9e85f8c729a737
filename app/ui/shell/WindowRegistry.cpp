/*
 * Keeps one entry per window identifier, holding either a factory or an existing window, and makes
 * windows only when they are opened. An open call looks the entry up, announces itself through
 * aboutToOpen, runs the factory if no live window is held, and then presents the result. Windows
 * are held in QPointers, so one destroyed elsewhere reads as null and the next open can make it
 * again. Registration order is kept beside the map, which sorts by identifier.
 */
#include "app/ui/shell/WindowRegistry.hpp"

#include <QAction>
#include <QWidget>

namespace tr::app {

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {}

WindowRegistry::~WindowRegistry() {
    // Windows made here are top-level and owned here; an adopted one is not.
    for (auto& [id, e] : entries_) {
        // An adopted window has no factory, so an empty single marks it as someone else's to
        // delete.
        if (e.single && e.window) delete e.window.data();
        for (auto& [value, w] : e.windows)
            if (w) delete w.data();
    }
}

void WindowRegistry::addWindow(Scene scene, SingleFactory make) {
    // The identifier is copied first because the scene is moved into the entry below.
    auto id = scene.id;
    order_.push_back(id);
    entries_[id] = Entry{std::move(scene), std::move(make), {}, {}, {}};
}

void WindowRegistry::addGroup(Scene scene, GroupFactory make) {
    auto id = scene.id;
    order_.push_back(id);
    entries_[id] = Entry{std::move(scene), {}, std::move(make), {}, {}};
}

void WindowRegistry::adoptWindow(Scene scene, QWidget* window) {
    auto id = scene.id;
    order_.push_back(id);
    entries_[id] = Entry{std::move(scene), {}, {}, window, {}};
}

// Runs once per made window, before its first show; a null from the factory passes through.
QWidget* WindowRegistry::prepare(Entry& entry, QWidget* made, bool ownedByGroup) {
    if (!made) return nullptr;
    made->setObjectName(QString::fromStdString(entry.scene.id));
    made->setWindowTitle(entry.scene.title);
    if (entry.scene.defaultSize.isValid()) made->resize(entry.scene.defaultSize);
    made->addActions(shared_);
    // A closed group window goes; a single window is kept and shown again.
    if (ownedByGroup) made->setAttribute(Qt::WA_DeleteOnClose);
    return made;
}

void WindowRegistry::present(QWidget* w) {
    // A minimized window is restored first, since raising it alone would leave it minimized.
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
}

QWidget* WindowRegistry::open(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.group) return nullptr;
    auto& e = it->second;
    emit aboutToOpen(QString::fromStdString(id));
    // An adopted window that has been destroyed has no factory to remake it, so the open yields
    // null.
    if (!e.window && e.single) e.window = prepare(e, e.single(), false);
    if (!e.window) return nullptr;
    present(e.window);
    return e.window;
}

QWidget* WindowRegistry::open(const std::string& id, const std::optional<std::string>& value) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.group) return nullptr;
    auto& e = it->second;
    emit aboutToOpen(QString::fromStdString(id));
    // No value is a key of its own, distinct from an empty string. A closed window leaves its key
    // with a null pointer, which the next open refills.
    auto& slot = e.windows[value];
    if (!slot) slot = prepare(e, e.group(value), true);
    if (!slot) return nullptr;
    present(slot);
    return slot;
}

QWidget* WindowRegistry::window(const std::string& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.window.data();
}

QWidget* WindowRegistry::window(const std::string& id, const std::optional<std::string>& value) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto w = it->second.windows.find(value);
    return w == it->second.windows.end() ? nullptr : w->second.data();
}

int WindowRegistry::groupWindowCount(const std::string& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return 0;
    int n = 0;
    // Keys of closed windows stay in the map, so only live pointers count: three values opened and
    // one window destroyed gives 2.
    for (const auto& [value, w] : it->second.windows) n += w ? 1 : 0;
    return n;
}

std::vector<WindowRegistry::Scene> WindowRegistry::scenes() const {
    std::vector<Scene> out;
    for (const auto& id : order_) out.push_back(entries_.at(id).scene);
    return out;
}

}  // namespace tr::app
