/*
 * Checks the steps taken to reveal an item: the show step is asked first, the parent folder is
 * opened if that answers false, keep runs once either has succeeded, and release comes last in
 * each outcome. One test runs the work inline and compares the recorded order and the resulting
 * texts. The other runs it on a real thread and blocks the show step on a future, to see which
 * thread each step runs on. Both pump the Qt event loop before reading results.
 */
#include "app/core/comparison/ComparisonReveal.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/tests/QtTestSupport.hpp"

namespace tr::app {
namespace {

class InlineOffloader final : public Offloader {
public:
    void run(std::function<void()> work) override { work(); }
};

TEST(Reveal, TheMountIsKeptOnlyAfterSomethingShowedTheItem) {
    auto& app = testing::ensureApplication();
    struct Case {
        const char* name;
        bool fileManagerAnswers;
        bool folderOpens;
        std::vector<std::string> steps;
        bool alert;
    };
    const std::vector<Case> cases = {
        {"the file manager shows it", true, false, {"show /m/docs/a", "keep", "release"}, false},
        {"only the folder opens", false, true, {"show /m/docs/a", "open /m/docs", "keep", "release"}, false},
        {"nothing answers", false, false, {"show /m/docs/a", "open /m/docs", "release"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps;
        // The steps are positional: show, open folder, keep, release. The first two report
        // success, which decides what follows.
        RevealSteps reveal{
            [&](const std::string& p) {
                steps.push_back("show " + p);
                return c.fileManagerAnswers;
            },
            [&](const std::string& p) {
                steps.push_back("open " + p);
                return c.folderOpens;
            },
            [&] { steps.push_back("keep"); },
            [&] { steps.push_back("release"); },
        };
        InlineOffloader worker;
        std::optional<RevealOutcome> outcome;
        revealItem(worker, &app, "/m/docs/a", reveal, [&](RevealOutcome o) { outcome = std::move(o); });
        // The inline worker has finished by now, so one pass over the event loop is enough for the
        // outcome to arrive.
        QCoreApplication::processEvents();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(steps, c.steps);
        if (c.alert) {
            EXPECT_TRUE(outcome->notice.isEmpty());
            EXPECT_EQ(outcome->alert, QStringLiteral("No file manager could show /m/docs/a."));
        } else {
            EXPECT_EQ(outcome->notice, revealNoticeText());
            EXPECT_TRUE(outcome->alert.isEmpty());
        }
    }
}

// Work on a thread of its own, as the helper-call queue runs it.
class ThreadOffloader final : public Offloader {
public:
    // A std::thread that is still joinable when destroyed ends the process, so each one is joined
    // first.
    ~ThreadOffloader() override {
        for (auto& t : threads_) t.join();
    }
    void run(std::function<void()> work) override { threads_.emplace_back(std::move(work)); }

private:
    std::vector<std::thread> threads_;
};

// The file manager may take seconds to start: the GUI thread never waits for
// it, and the folder fallback (a desktop service of the GUI thread) runs there.
TEST(Reveal, TheFileManagerIsAskedOffTheGuiThreadAndTheFolderOpensOnIt) {
    auto& app = testing::ensureApplication();
    QThread* gui = app.thread();
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // Atomic because the worker thread writes it and the test thread reads it; openThread and
    // opened are written on the GUI thread.
    std::atomic<QThread*> showThread{nullptr};
    QThread* openThread = nullptr;
    std::vector<std::string> opened;
    // Declared after the future and the variables the steps capture, so its joining destructor
    // runs while they still exist.
    ThreadOffloader worker;
    RevealSteps steps{
        [&](const std::string&) {
            showThread = QThread::currentThread();
            answered.wait();  // a file manager still starting
            return false;
        },
        [&](const std::string& folder) {
            openThread = QThread::currentThread();
            opened.push_back(folder);
            return true;
        },
        {}, {}};
    auto reveal = revealInFileManager(worker, &app, steps);
    reveal("/media/Data@snap/docs/a.txt");
    // Back here while the file manager has not answered.
    EXPECT_TRUE(opened.empty());
    answer.set_value();
    // The wait ends after 10 seconds, so a folder step that does not arrive fails the checks
    // below.
    QElapsedTimer waited;
    waited.start();
    while (opened.empty() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_NE(showThread.load(), gui);
    EXPECT_EQ(openThread, gui);
    EXPECT_EQ(opened, std::vector<std::string>{"/media/Data@snap/docs"});
}

}  // namespace
}  // namespace tr::app
