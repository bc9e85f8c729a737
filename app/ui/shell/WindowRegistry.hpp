// The application's windows by identifier. A single window is made on its
// first open and raised afterwards; a window group keyed by a value (the
// value's canonical text) keeps one window per distinct value, and a group
// opened without a value gets the content its factory makes for none.
// Every window made here carries the application's menu actions, so their
// shortcuts work whichever window is active.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QWidget;

namespace tr::app {

class WindowRegistry : public QObject {
    Q_OBJECT
public:
    struct Scene {
        std::string id;
        QString title;
        QSize defaultSize;       // empty: the content's own size
        bool inWindowMenu = true;
    };
    using SingleFactory = std::function<QWidget*()>;
    using GroupFactory = std::function<QWidget*(const std::optional<std::string>& value)>;

    explicit WindowRegistry(QObject* parent = nullptr);
    ~WindowRegistry() override;

    void addWindow(Scene scene, SingleFactory make);
    void addGroup(Scene scene, GroupFactory make);
    // A window that exists already, made elsewhere (the main window).
    void adoptWindow(Scene scene, QWidget* window);
    // Actions every window made from now on carries.
    void setSharedActions(QList<QAction*> actions) { shared_ = std::move(actions); }

    // Shows, raises and activates the window; none for an unknown identifier
    // or a group opened through the single-window form and the other way round.
    QWidget* open(const std::string& id);
    QWidget* open(const std::string& id, const std::optional<std::string>& value);

    QWidget* window(const std::string& id) const;
    QWidget* window(const std::string& id, const std::optional<std::string>& value) const;
    // Open windows of a group.
    int groupWindowCount(const std::string& id) const;
    std::vector<Scene> scenes() const;

signals:
    // Before a window is shown, so the application can come forward first.
    void aboutToOpen(const QString& id);

private:
    struct Entry {
        Scene scene;
        SingleFactory single;
        GroupFactory group;
        QPointer<QWidget> window;
        std::map<std::optional<std::string>, QPointer<QWidget>> windows;
    };
    QWidget* prepare(Entry& entry, QWidget* made, bool ownedByGroup);
    static void present(QWidget* w);

    std::vector<std::string> order_;
    std::map<std::string, Entry> entries_;
    QList<QAction*> shared_;
};

}  // namespace tr::app
