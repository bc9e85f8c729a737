#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/core/Error.hpp"

using namespace tr;

TEST(ErrorCode, RawValuesOutsideTheTableHaveNoCase) {
    struct Case { int64_t raw; bool known; };
    for (auto c : std::vector<Case>{{0, false}, {1000, false}, {1005, false}, {1100, false}, {1062, false},
                                     {1001, true}, {1036, true}, {1061, true}, {1099, true}}) {
        EXPECT_EQ(errorCodeFromRaw(c.raw).has_value(), c.known) << c.raw;
        if (c.known) EXPECT_EQ(static_cast<int64_t>(*errorCodeFromRaw(c.raw)), c.raw);
    }
}

TEST(TessaruneErrorMake, CarriesDomainCodeAndMessageUnchanged) {
    auto e = TessaruneError::make(TessaruneErrorCode::invalidLabel, "Label must be 0-127 chars, no slashes, no control chars");
    EXPECT_EQ(e.domain, "com.brambleoak.Tessarune.Error");
    EXPECT_EQ(e.code, 1002);
    EXPECT_EQ(e.localizedDescription(), "Label must be 0-127 chars, no slashes, no control chars");
    EXPECT_EQ(e.userInfoCount(), 1u);

    auto withUnderlying = TessaruneError::make(TessaruneErrorCode::invalidLabel, "x", e);
    EXPECT_EQ(withUnderlying.userInfoCount(), 2u);
    ASSERT_TRUE(withUnderlying.underlying);
    EXPECT_EQ(*withUnderlying.underlying, e);
}

TEST(TessaruneErrorAuditWarning, OnlyTheFlagMakesAWarning) {
    auto warning = TessaruneError::auditWarning("The createSnapshot operation completed, but ...");
    EXPECT_EQ(warning.code, 1061);
    EXPECT_EQ(warning.userInfoCount(), 3u);
    EXPECT_TRUE(TessaruneError::isAuditWarning(warning));

    EXPECT_FALSE(TessaruneError::isAuditWarning(TessaruneError::make(TessaruneErrorCode::auditPersistenceFailed, "x")));
    auto otherCase = warning;
    otherCase.domain = "com.brambleoak.tessarune.error";
    EXPECT_FALSE(TessaruneError::isAuditWarning(otherCase));
    auto flagFalse = warning;
    flagFalse.operationCompleted = false;
    EXPECT_FALSE(TessaruneError::isAuditWarning(flagFalse));
}

TEST(ErrorJson, AuditWarningSurvivesTheWire) {
    auto warning = TessaruneError::auditWarning("m", TessaruneError::make(TessaruneErrorCode::internalError, "disk full"));
    nlohmann::json j = warning;
    auto back = j.get<Error>();
    EXPECT_EQ(back, warning);
    EXPECT_TRUE(TessaruneError::isAuditWarning(back));

    // A flag that is not a Boolean does not count.
    j[kOperationCompletedKey] = "true";
    EXPECT_FALSE(TessaruneError::isAuditWarning(j.get<Error>()));
}
