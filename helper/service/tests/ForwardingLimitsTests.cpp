// A forwarded notice ends up in the root-owned outbox: its size is bounded.
#include <gtest/gtest.h>

#include "helper/service/ServiceMethods.hpp"

namespace tr::service {
namespace {

// The message may hold 16384 bytes and the title 1024, both inclusive; one byte more is refused.
// The remaining texts are tried only at 1025 bytes, each of which must be refused on its own.
TEST(ForwardingLimits, MessageAndOtherTexts) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing.
        void (*change)(HelperNotification&);
        bool fits;
    } cases[] = {
        {"a plain notice", [](HelperNotification&) {}, true},
        {"a message of 16384 bytes", [](HelperNotification& n) { n.message.assign(16384, 'm'); }, true},
        {"a message of 16385 bytes", [](HelperNotification& n) { n.message.assign(16385, 'm'); }, false},
        {"a title of 1024 bytes", [](HelperNotification& n) { n.title.assign(1024, 't'); }, true},
        {"a title of 1025 bytes", [](HelperNotification& n) { n.title.assign(1025, 't'); }, false},
        {"a long volume name", [](HelperNotification& n) { n.volumeName = std::string(1025, 'v'); }, false},
        {"a long dedupe key", [](HelperNotification& n) { n.dedupeKey = std::string(1025, 'k'); }, false},
        {"a long deep link", [](HelperNotification& n) { n.deepLink = std::string(1025, 'd'); }, false},
        {"a long volume UUID", [](HelperNotification& n) { n.volumeUUID = std::string(1025, 'u'); }, false},
        {"a long id", [](HelperNotification& n) { n.id = std::string(1025, 'i'); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh notice that fits, so a refusal can come only from the one
        // field its change has touched.
        HelperNotification n;
        n.id = "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01";
        n.title = "Tessarune snapshot failed";
        n.message = "The daily snapshot could not be made.";
        c.change(n);
        // The label is printed on failure, since the line number is the same for every case.
        EXPECT_EQ(fitsForwardingLimits(n), c.fits) << c.what;
    }
}

}  // namespace
}  // namespace tr::service
