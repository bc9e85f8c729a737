/*
 * Checks the volume records and the VolumeService parsers against small, fixed inputs. Property
 * lists are built in memory, turned into XML text by toXML and handed to the parsers, so the
 * expected figures can be read straight from the test. The record test covers equality and
 * hashing, while the last test compares type names and container keys with tables of expected
 * results.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <unordered_set>

#include "shared/volumes/MountedVolumes.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr::volumes;

namespace {

// Takes over `root`: the tree is freed here, so a caller must not use or free it afterwards. The
// text is copied by its length before libplist's buffer is released.
std::string toXML(plist_t root) {
    char* xml = nullptr;
    uint32_t n = 0;
    plist_to_xml(root, &xml, &n);
    std::string s(xml, n);
    plist_to_xml_free(xml);
    plist_free(root);
    return s;
}

// The returned dictionary belongs to the caller until it is put into a parent, which then owns it.
// Freeing the root in toXML therefore frees these volumes too.
plist_t volumeDict(const char* device, uint64_t inUse, std::vector<const char*> roles, bool fileVault = false) {
    plist_t v = plist_new_dict();
    plist_dict_set_item(v, "DeviceIdentifier", plist_new_string(device));
    plist_dict_set_item(v, "CapacityInUse", plist_new_uint(inUse));
    plist_t r = plist_new_array();
    for (auto role : roles) plist_array_append_item(r, plist_new_string(role));
    plist_dict_set_item(v, "Roles", r);
    plist_dict_set_item(v, "FileVault", plist_new_bool(fileVault));
    return v;
}

}  // namespace

TEST(APFSVolumeRecord, EqualityAndHashCoverPresence) {
    APFSVolume a;
    a.id = "A";
    a.name = "Data";
    APFSVolume b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashValue(a), hashValue(b));
    b.mountPath = "";
    EXPECT_NE(a, b);  // absent is not the empty string
    APFSVolume c = a;
    // A present zero must differ from an absent value, in the hash as well as in the comparison.
    c.ownUsedBytes = 0;
    EXPECT_NE(a, c);
    EXPECT_NE(hashValue(a), hashValue(c));
    // `a` goes in twice and is kept once, which leaves a, b and c.
    std::unordered_set<APFSVolume> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
}

TEST(VolumeService, ContainerFactsFromTheListing) {
    plist_t root = plist_new_dict();
    plist_t containers = plist_new_array();
    plist_t c = plist_new_dict();
    plist_dict_set_item(c, "ContainerReference", plist_new_string("loop0"));
    plist_dict_set_item(c, "CapacityCeiling", plist_new_uint(1000));
    plist_dict_set_item(c, "CapacityFree", plist_new_uint(400));
    plist_t vols = plist_new_array();
    plist_array_append_item(vols, volumeDict("loop0s5", 10, {}));
    plist_array_append_item(vols, volumeDict("loop0s256", 20, {"Data"}, true));
    plist_array_append_item(vols, volumeDict("loop0s257", 30, {"xART"}));
    plist_dict_set_item(c, "Volumes", vols);
    plist_array_append_item(containers, c);
    plist_t noRef = plist_new_dict();  // left out
    // This container has a capacity but no ContainerReference, so there is no name to file it
    // under.
    plist_dict_set_item(noRef, "CapacityCeiling", plist_new_uint(1));
    plist_array_append_item(containers, noRef);
    plist_dict_set_item(root, "Containers", containers);

    auto facts = VolumeService::parseContainerFacts(toXML(root));
    ASSERT_EQ(facts.size(), 1u);
    auto& info = facts.at("loop0");
    EXPECT_EQ(info.total, 1000);
    EXPECT_EQ(info.free, 400);
    EXPECT_EQ(info.volumeUsage.at("loop0s256"), 20);
    // Of the three volumes, loop0s5 (no role) and loop0s256 (Data) count.
    EXPECT_EQ(info.visibleVolumeCount, 2);  // the xART volume is hidden
    EXPECT_TRUE(info.volumeMeta.at("loop0s256").isFileVault);

    // Unreadable text and a plist without "Containers" both give an empty map.
    EXPECT_TRUE(VolumeService::parseContainerFacts("not a plist").empty());
    EXPECT_TRUE(VolumeService::parseContainerFacts(toXML(plist_new_dict())).empty());
}

TEST(VolumeService, InfoSummaryIgnoresDiskImageBus) {
    // A null `bus` leaves the key out, while "" writes an empty value; both must read as no bus.
    auto summary = [](const char* bus, bool encrypted) {
        plist_t d = plist_new_dict();
        if (bus) plist_dict_set_item(d, "BusProtocol", plist_new_string(bus));
        plist_dict_set_item(d, "EncryptionThisVolumeProper", plist_new_bool(encrypted));
        return VolumeService::parseInfoSummary(toXML(d));
    };
    EXPECT_EQ(summary("USB", true)->busProtocol, "USB");
    EXPECT_TRUE(summary("USB", true)->isEncryptedThisVolume);
    EXPECT_EQ(summary("Disk Image", false)->busProtocol, std::nullopt);
    EXPECT_EQ(summary("", false)->busProtocol, std::nullopt);
    EXPECT_EQ(summary(nullptr, false)->busProtocol, std::nullopt);
    EXPECT_FALSE(VolumeService::parseInfoSummary("garbage"));
}

TEST(VolumeService, NamesAndContainerKeys) {
    const std::tuple<std::optional<std::string>, std::string, std::string> types[] = {
        {std::nullopt, "btrfs", "btrfs Volume"}, {"Data", "btrfs", "btrfs Data Volume"},
        {"VM", "btrfs", "btrfs VM Volume"},     {"odd", "btrfs", "btrfs Volume"},
        {std::nullopt, "ext4", "ext4 Volume"},
    };
    // An unknown role such as "odd" falls back to the name without a role.
    for (auto& [role, kind, want] : types) EXPECT_EQ(VolumeService::volumeTypeName(role, kind), want);
    const std::pair<const char*, const char*> keys[] = {
        {"loop0s256", "loop0"}, {"nvme0n1p2s5", "nvme0n1p2"}, {"loop3", "loop3"}, {"sda1", "sda1"}, {"s5", ""}};
    // A trailing "s" with digits is cut once: "nvme0n1p2s5" gives "nvme0n1p2", while "sda1" stays
    // whole.
    for (auto& [bsd, want] : keys) EXPECT_EQ(containerKey(bsd), want) << bsd;
}
