/*
 * Pins what other processes and users see of an error: the numeric codes, the domain, the entry
 * counts, the JSON form and the exact sentences. The expected values are written out as literals,
 * so a change to a constant in the code fails here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/core/Error.hpp"

using namespace tr;

// The unknown values include neighbours of known ones (1005, 1062, 1100) and a known code with its
// sign turned. Only listed values are tried, so a code newly added to the table needs its own
// entry here.
TEST(ErrorCode, RawValuesOutsideTheTableHaveNoCase) {
    struct Case { int64_t raw; bool known; };
    std::vector<Case> cases{{0, false}, {1000, false}, {1005, false}, {1100, false}, {1062, false}, {-1001, false}};
    for (int64_t known : {1001, 1002, 1003, 1004, 1010, 1011, 1020, 1021, 1022, 1030, 1031, 1032, 1033, 1034, 1035,
                          1036, 1037, 1040, 1053, 1060, 1061, 1099})
        cases.push_back({known, true});
    for (auto c : cases) {
        EXPECT_EQ(errorCodeFromRaw(c.raw).has_value(), c.known) << c.raw;
        if (c.known) {
            // The enum's number must equal the raw code, so that converting back and forth loses
            // nothing.
            EXPECT_EQ(static_cast<int64_t>(*errorCodeFromRaw(c.raw)), c.raw);
        }
    }
    EXPECT_EQ(errorCodeFromRaw(1099), TessaruneErrorCode::internalError);
    EXPECT_EQ(errorCodeFromRaw(1061), TessaruneErrorCode::auditPersistenceFailed);
}

TEST(TessaruneErrorMake, CarriesDomainCodeAndMessageUnchanged) {
    auto e = TessaruneError::make(TessaruneErrorCode::invalidLabel, "Label must be 0-127 chars, no slashes, no control chars");
    EXPECT_EQ(e.domain, "com.brambleoak.Tessarune.Error");
    EXPECT_EQ(e.code, 1002);
    EXPECT_EQ(e.localizedDescription(), "Label must be 0-127 chars, no slashes, no control chars");
    // The message counts as one entry; the underlying error below makes it two.
    EXPECT_EQ(e.userInfoCount(), 1u);

    auto withUnderlying = TessaruneError::make(TessaruneErrorCode::invalidLabel, "x", e);
    EXPECT_EQ(withUnderlying.userInfoCount(), 2u);
    ASSERT_TRUE(withUnderlying.underlying);
    // Compares the content, not the address: the underlying error must equal the one passed in.
    EXPECT_EQ(*withUnderlying.underlying, e);
}

// Starts from a real warning and spoils one property at a time, to show that none of the rest is
// enough alone.
TEST(TessaruneErrorAuditWarning, OnlyTheFlagMakesAWarning) {
    auto warning = TessaruneError::auditWarning("The createSnapshot operation completed, but ...");
    EXPECT_EQ(warning.code, 1061);
    EXPECT_EQ(warning.userInfoCount(), 3u);
    EXPECT_TRUE(TessaruneError::isAuditWarning(warning));

    // The same code, 1061, but built by make(), which does not set the flag.
    EXPECT_FALSE(TessaruneError::isAuditWarning(TessaruneError::make(TessaruneErrorCode::auditPersistenceFailed, "x")));
    auto otherCase = warning;
    // The domain differs only in the case of its letters, so the comparison must be exact.
    otherCase.domain = "com.brambleoak.tessarune.error";
    EXPECT_FALSE(TessaruneError::isAuditWarning(otherCase));
    auto flagFalse = warning;
    flagFalse.operationCompleted = false;
    EXPECT_FALSE(TessaruneError::isAuditWarning(flagFalse));
}

// The nested error has to come back too, since the equality check covers the whole warning.
TEST(ErrorJson, AuditWarningSurvivesTheWire) {
    auto warning = TessaruneError::auditWarning("m", TessaruneError::make(TessaruneErrorCode::internalError, "disk full"));
    nlohmann::json j = warning;
    auto back = j.get<Error>();
    EXPECT_EQ(back, warning);
    EXPECT_TRUE(TessaruneError::isAuditWarning(back));

    // A flag that is not a Boolean does not count.
    j[kOperationCompletedKey] = "true";
    // Reading must also accept the text in place of the Boolean without throwing, as an exception
    // would fail the test.
    EXPECT_FALSE(TessaruneError::isAuditWarning(j.get<Error>()));
}

// The domain and the flag's key are pinned along with the sentences. auditWarningMessage puts the
// operation's name and the cause into fixed text.
TEST(ErrorText, SharedSentences) {
    struct Case {
        std::string actual, expected;
    } cases[] = {
        {TessaruneError::kVolumeUUIDMalformed, "Volume UUID is malformed"},
        {TessaruneError::kSnapshotNameMalformed, "Snapshot name is malformed"},
        {TessaruneError::kProtectedSnapshot, "Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f)."},
        {TessaruneError::kHelperRestarting, "Tessarune helper is restarting; try again in a moment."},
        {kAuditWarningRecoverySuggestion,
         "The operation already completed. Do not retry it; export diagnostics and check available disk space."},
        {TessaruneError::auditWarningMessage("createSnapshot", "open(/x) failed: No space left on device"),
         "The createSnapshot operation completed, but Tessarune could not persist its audit record: open(/x) failed: "
         "No space left on device"},
        {kTessaruneErrorDomain, "com.brambleoak.Tessarune.Error"},
        {kOperationCompletedKey, "TessaruneOperationCompleted"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
    auto warning = TessaruneError::auditWarning("m");
    // auditWarning fills in the suggestion and the flag by itself; the caller gives only the
    // message.
    EXPECT_EQ(warning.recoverySuggestion, kAuditWarningRecoverySuggestion);
    EXPECT_EQ(warning.operationCompleted, true);
}
