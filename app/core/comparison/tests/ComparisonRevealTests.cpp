#include "app/core/comparison/ComparisonReveal.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tr::app {
namespace {

class InlineOffloader final : public Offloader {
public:
    void run(std::function<void()> work) override { work(); }
};

TEST(Reveal, TheMountIsKeptOnlyAfterSomethingShowedTheItem) {
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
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

}  // namespace
}  // namespace tr::app
