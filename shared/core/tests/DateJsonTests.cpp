/*
 * Pins how dates are read from and written as ISO 8601 text, and how the JSON helpers treat absent
 * values.
 */
#include <gtest/gtest.h>

#include "shared/core/Json.hpp"

using namespace tr;

// 14:22:11+01:00 and 13:22:11Z are the same instant. A space for the "T", a month 13 and a missing
// zone are each refused.
TEST(Date, ISO8601RoundTripsAndAcceptsOffsets) {
    struct Case { const char* text; std::optional<double> unix; };
    for (auto c : std::vector<Case>{{"2001-01-01T00:00:00Z", kReferenceDateUnixOffset},
                                     {"2026-12-13T13:22:11Z", 1797168131.0},
                                     {"2026-12-13T14:22:11+01:00", 1797168131.0},
                                     {"2026-12-13T13:22:11.250Z", 1797168131.25},
                                     {"2026-12-13 13:22:11Z", std::nullopt},
                                     {"2026-13-13T13:22:11Z", std::nullopt},
                                     {"2026-12-13T13:22:11", std::nullopt}}) {
        auto d = parseISO8601(c.text);
        ASSERT_EQ(d.has_value(), c.unix.has_value()) << c.text;
        if (d) {
            EXPECT_DOUBLE_EQ(d->unixTime(), *c.unix) << c.text;
        }
    }
    // The fraction .9 is cut, not rounded up to :12.
    EXPECT_EQ(formatISO8601(Date::fromUnix(1797168131.9)), "2026-12-13T13:22:11Z");
}

TEST(JsonConventions, NullAndMissingReadAsAbsent) {
    // "a" is null and "c" is missing, and both must read as absent. The value of "u" fits neither
    // a signed 64-bit integer nor a double exactly, so it shows that large unsigned numbers keep
    // every digit.
    auto j = nlohmann::json::parse(R"({"a":null,"b":5,"d":0.5,"u":18446744073709551615})");
    std::optional<int> a, b, c;
    json::getOptional(j, "a", a);
    json::getOptional(j, "b", b);
    json::getOptional(j, "c", c);
    EXPECT_FALSE(a);
    EXPECT_EQ(b, 5);
    EXPECT_FALSE(c);
    std::optional<Date> d;
    json::getReferenceDate(j, "d", d);
    EXPECT_DOUBLE_EQ(d->sinceReferenceDate, 0.5);
    EXPECT_EQ(j["u"].get<uint64_t>(), UINT64_MAX);

    nlohmann::json out = nlohmann::json::object();
    json::putOptional(out, "x", std::optional<int>{});
    EXPECT_TRUE(out.empty());
}
