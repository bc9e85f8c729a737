/*
 * Pins the selector table kSelectors to literal lists written out by hand, so that an edit to the
 * table must be repeated here on purpose. One helper filters the table by protocol mask, and the
 * tests compare the result in order. The other tests check that names, reply shapes and argument
 * counts agree, that lookup respects the protocol, and which methods are refused while draining or
 * need an administrator. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shared/protocol/Draining.hpp"
#include "shared/protocol/Selectors.hpp"

using namespace tr::protocol;

namespace {

// Keeps the table's own order, which is what lets the callers check declaration order. An entry
// whose mask covers several protocols turns up in the result for each of them. Names are copied
// into strings so that the result compares directly with the literal lists.
std::vector<std::string> namesIn(ProtocolMask p) {
    std::vector<std::string> out;
    for (const auto& s : kSelectors)
        if (s.inProtocol(p)) out.emplace_back(s.name);
    return out;
}

// Adjacent literals with no comma between them join into one string, which is how the long
// startFileRestoreOnVolume entry is split over two lines. A comma forgotten between two entries
// would join them in the same way and leave the list one short.
const std::vector<std::string> kHelperOrder = {
    "helperVersionWithReply:", "helperGitCommitWithReply:", "requestQuitWithReply:", "protocolVersionWithReply:",
    "auditLogHealthWithReply:", "helperHealthWithReply:", "createSnapshotOnVolume:label:reply:",
    "createSafetySnapshotOnVolume:label:reply:",
    "createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:reply:",
    "setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:", "deleteSnapshotWithName:onVolume:force:reply:",
    "setProtectedWithName:onVolume:isProtected:reply:", "setSnapshotTagWithName:onVolume:tag:reply:",
    "mountSnapshotWithName:onVolume:xid:reply:", "unmountSnapshotAtPath:reply:",
    "pinSnapshotMountsWithPaths:reason:token:reply:", "unpinSnapshotMountsWithToken:reply:",
    "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", "indexedXIDsOnVolume:reply:",
    "getSnapshotEntriesOnVolume:xid:parentPath:reply:", "searchSnapshotEntriesOnVolume:xid:query:reply:",
    "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:",
    "reindexVolumeWithVolumeUUID:reply:", "reindexAllVolumesWithReply:", "reindexSnapshotOnVolume:xid:reply:",
    "fileVersionsOnVolume:path:reply:", "unionChildEntriesOnVolume:parentPath:reply:",
    "searchAllVersionsOnVolume:query:requestID:reply:", "cancelSearchWithRequestID:",
    "deletedFilesCatalogOnVolume:limit:reply:", "snapshotUsageTotalOnVolume:forceRefresh:reply:",
    "spaceHostageReportOnVolume:xid:reply:", "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:",
    "compareSubtreeOnVolume:path:xidA:xidB:reply:",
    "startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:snapshotSourcePath:"
    "reply:",
    "restoreJobStatusWithJobID:reply:", "activeRestoreJobsWithReply:", "cancelRestoreJobWithJobID:reply:",
    "mountSnapshotsWithSpecsJSON:reply:", "unmountSnapshotsWithPaths:reply:",
    "deleteSnapshotsWithSpecsJSON:onVolume:reply:", "getScheduleForVolume:reply:",
    "setScheduleForVolume:policyJSON:reply:", "listSchedulesWithReply:", "getFreeSpaceStatesWithReply:",
    "getHelperSettingsWithReply:", "finderSyncRootsWithReply:", "issueFinderActionTicketWithAction:payload:reply:",
    "consumeFinderActionTicketWithTicket:action:payload:reply:", "getEmailNotificationSettingsWithReply:",
    "setEmailNotificationSettings:reply:", "sendTestEmailWithReply:", "forwardNotification:reply:",
    "setHelperSettings:reply:", "smartReportForDisk:reply:"};

}  // namespace

TEST(Selectors, ProtocolsListTheirMethodsInDeclarationOrder) {
    // Tests the list itself before the table is compared with it: two names joined by a lost comma
    // would give 54 here. Adding a helper method means changing this number too.
    EXPECT_EQ(kHelperOrder.size(), 55u);
    EXPECT_EQ(namesIn(kHelperProtocol), kHelperOrder);
    // These seven also stand in the helper list, in the same relative order, because both lists
    // are filtered from one table.
    EXPECT_EQ(namesIn(kFinderProtocol),
              (std::vector<std::string>{"helperVersionWithReply:", "protocolVersionWithReply:",
                                        "indexedXIDsOnVolume:reply:", "fileVersionsOnVolume:path:reply:",
                                        "getHelperSettingsWithReply:", "finderSyncRootsWithReply:",
                                        "issueFinderActionTicketWithAction:payload:reply:"}));
    // None of these names ends in a reply part, so the argument count test expects
    // ReplyShape::none for each.
    EXPECT_EQ(namesIn(kClientProtocol),
              (std::vector<std::string>{
                  "freeSpaceUpdateWithJsonStates:", "scheduleEventWithVolumeUUID:cadenceRaw:eventRaw:message:",
                  "indexProgressWithVolumeUUID:snapshotXID:phase:filesScanned:",
                  "snapshotSizesUpdateWithVolumeUUID:jsonSizes:",
                  "monitorAlarmWithVolumeUUID:volumeName:rootPath:eventCount:windowSeconds:snapshotName:snapshotError:",
                  "snapshotsChangedWithVolumeUUID:", "notificationPostedWithJson:"}));
}

// Every selector part but the reply block is one argument.
TEST(Selectors, ArgumentCountMatchesTheSelector) {
    std::set<std::string_view> seen;
    for (const auto& s : kSelectors) {
        // The second member of insert's result is false when the name was already there.
        // Uniqueness is checked over the whole table, so a method shared by two protocols has to
        // be one entry with a combined mask, not two entries.
        EXPECT_TRUE(seen.insert(s.name).second) << "duplicate " << s.name;
        // std::count gives a signed number; the cast keeps the comparison with size() unsigned on
        // both sides.
        auto colons = static_cast<size_t>(std::count(s.name.begin(), s.name.end(), ':'));
        // Both spellings are needed: "reply:" where the block follows other parts, "Reply:" where
        // it is the only part, as in "helperVersionWithReply:".
        bool hasReply = s.name.ends_with("reply:") || s.name.ends_with("Reply:");
        EXPECT_EQ(hasReply, s.reply != ReplyShape::none) << s.name;
        // "mountSnapshotWithName:onVolume:xid:reply:" has four colons and a reply, so three
        // arguments; "cancelSearchWithRequestID:" has one colon and no reply, so one. The
        // subtraction can't wrap, since a name with a reply ends in a colon.
        EXPECT_EQ(s.arguments().size(), colons - (hasReply ? 1 : 0)) << s.name;
        for (const auto& a : s.arguments()) EXPECT_FALSE(a.name.empty()) << s.name;
    }
}

// The refused cases fail for different reasons: two selectors belong to the helper list only, one
// to the client list, and one is in no list.
TEST(Selectors, FinderConnectionGetsNoOtherService) {
    struct Case {
        std::string_view selector;
        bool served;
    } cases[] = {
        {"createSnapshotOnVolume:label:reply:", false},
        {"consumeFinderActionTicketWithTicket:action:payload:reply:", false},
        {"issueFinderActionTicketWithAction:payload:reply:", true},
        {"protocolVersionWithReply:", true},
        {"notificationPostedWithJson:", false},
        {"noSuchSelector:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(findSelector(c.selector, kFinderProtocol) != nullptr, c.served) << c.selector;
    // Looked up without a mask, so the null result comes from the name alone and not from the
    // protocol filter.
    EXPECT_EQ(findSelector("noSuchSelector:"), nullptr);
}

// Comparing whole sets catches errors both ways: a method missing from the refusals and one
// refused without being listed. Calls left out of the list, such as
// "cancelRestoreJobWithJobID:reply:", must therefore still be accepted during a drain.
TEST(Selectors, DrainRefusesExactlyTheListedMethods) {
    std::set<std::string> expected = {
        "createSnapshotOnVolume:label:reply:",
        "createSafetySnapshotOnVolume:label:reply:",
        "createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:reply:",
        "setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:",
        "deleteSnapshotWithName:onVolume:force:reply:",
        "mountSnapshotWithName:onVolume:xid:reply:",
        "unmountSnapshotAtPath:reply:",
        "mountSnapshotsWithSpecsJSON:reply:",
        "unmountSnapshotsWithPaths:reply:",
        "deleteSnapshotsWithSpecsJSON:onVolume:reply:",
        "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:",
        "reindexVolumeWithVolumeUUID:reply:",
        "reindexAllVolumesWithReply:",
        "reindexSnapshotOnVolume:xid:reply:",
        "startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:"
        "snapshotSourcePath:reply:",
    };
    std::set<std::string> refused;
    // Walks the entries of all protocols, so a client selector refused by mistake would show up as
    // an extra name.
    for (const auto& s : kSelectors)
        if (isRefusedWhileDraining(s.name)) refused.emplace(s.name);
    EXPECT_EQ(refused, expected);
}

TEST(Selectors, AccessFollowsWhatTheMethodDoes) {
    struct Case {
        std::string_view selector;
        Access access;
    } cases[] = {
        {sel::listSnapshots, Access::read},
        {sel::diffSnapshots, Access::read},
        {sel::getEmailNotificationSettings, Access::read},
        {sel::mountSnapshot, Access::everyUser},
        {sel::pinSnapshotMounts, Access::everyUser},
        {sel::startFileRestore, Access::everyUser},
        {sel::createSnapshot, Access::administrator},
        {sel::setProtected, Access::administrator},
        {sel::setVolumeMountpoint, Access::administrator},
        {sel::setSchedule, Access::administrator},
        {sel::setHelperSettings, Access::administrator},
        {sel::setEmailNotificationSettings, Access::administrator},
        {sel::reindexAllVolumes, Access::administrator},
        {sel::deleteSnapshots, Access::administrator},
    };
    for (const auto& c : cases) {
        const auto* s = findSelector(c.selector);
        // Ends the test at the first unknown selector, because the next lines dereference the
        // pointer.
        ASSERT_NE(s, nullptr) << c.selector;
        EXPECT_EQ(s->access, c.access) << c.selector;
        // Only administrator methods count as mutating. Mounting a snapshot or starting a restore
        // is open to every user, and mutates() must be false for both.
        EXPECT_EQ(s->mutates(), c.access == Access::administrator) << c.selector;
    }
}
