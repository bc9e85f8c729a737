/*
 * Checks which folders a tree walk leaves out, from the cleaning of typed rules to the matching of
 * paths. Rules are lists of components in which "*" stands for exactly one, names match at any
 * depth, and home rules are repeated for homes outside the usual folder. excludesDirectory()
 * judges a folder itself, while isPathExcluded() looks at the folders above an item, so the two
 * answer differently for the same path.
 */
#include <gtest/gtest.h>

#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/HelperSettings.hpp"

namespace tr {
namespace {

using Strings = std::vector<std::string>;

// Plays the part of a walk that has arrived at `path`: the last component is passed as the
// folder's name. The root has no components and gets an empty name.
bool excludes(const ExclusionRules& rules, const std::string& path) {
    const Strings parts = splitPathComponents(path);
    return rules.excludesDirectory(parts.empty() ? "" : parts.back(), std::span<const std::string>(parts));
}

// The flag chooses between path rules and plain names. Paths are trimmed, given a leading slash
// and stripped of trailing ones, but an inner "//" stays. Names containing a slash are dropped,
// not split. In both forms the first of several equal entries keeps its place, and case counts as
// a difference.
TEST(ExclusionRulesTest, CleaningLists) {
    EXPECT_EQ(normalizeExclusionEntries({" home/*/Downloads/ ", "/", "", "   ", "//", "/a//b/", "/Data", "/Data",
                                         "/data", "\t/x\n", "/a*b"},
                                        true),
              (Strings{"/home/*/Downloads", "/a//b", "/Data", "/data", "/x", "/a*b"}));
    EXPECT_EQ(normalizeExclusionEntries({"node_modules ", "a/b", ".Trash", ".trash", "node_modules", " ", "/"}, false),
              (Strings{"node_modules", ".Trash", ".trash"}));
}

TEST(ExclusionRulesTest, MatchingFoldersAndFiles) {
    // No homes are given, so the matches come from these rules alone and not from derived ones.
    const ExclusionRules rules({"/home/*/.cache", "/var/cache", "/a*b", "/home/*", "/srv/*/tmp"}, {"node_modules"}, {});
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home/ann/.cache", true},
        {"home/ann/.cache/", true},        // slashes do not matter
        {"//home//ann//.cache", true},
        {"/home/ann", true},               // "/home/*"
        {"/home", false},                  // "*" never matches zero components
        {"/home/ann/.cache/pip", false},   // deeper: excluded only because the walk stops above
        {"/home/ann/.Cache", false},       // no case folding
        {"/var/cache", true},
        {"/var", false},
        {"/var/cache/apt", false},
        {"/a*b", true},                    // "*" inside a component is literal
        {"/axb", false},
        {"/srv/web/tmp", true},
        {"/srv/tmp", false},
        {"/node_modules", true},           // names match at any depth
        {"/home/ann/code/app/node_modules", true},
        {"/home/ann/code/node_modules_old", false},
        {"/", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(excludes(rules, path), expected) << path;

    // The name is the directory's own name, whatever the components say.
    const std::vector<std::string_view> components = {"x", "y"};
    EXPECT_TRUE(rules.excludesDirectory("node_modules", components));
}

TEST(ExclusionRulesTest, RulesRepeatedForHomesElsewhere) {
    const auto& defaults = HelperSettings::defaultExcludedPathRules();
    size_t homeRules = 0;
    for (const auto& r : defaults) homeRules += r.starts_with("/home/*/");
    // With no home rules among the defaults, the expected counts below would be 0 and prove
    // nothing.
    ASSERT_GT(homeRules, 0u);

    struct Case {
        const char* what;
        Strings homes;
        // How many rules the homes must add: homeRules for each home outside /home, so two such
        // homes give twice that.
        size_t derived;
        Strings excluded;
        Strings kept;
    };
    const std::vector<Case> cases = {
        {"homes in the homes folder", {"home/ann", "/home/bob"}, 0, {"/home/ann/.cache"}, {"/ann/.cache"}},
        {"home elsewhere", {"srv/home/carol"}, homeRules, {"/srv/home/carol/.cache", "/srv/home/carol/.var/app/x/cache"},
         {"/srv/home/carol", "/srv/home/dave/.cache"}},
        {"root's home", {"root", "home/ann"}, homeRules, {"/root/.cache", "/root/.cargo"}, {"/root"}},
        {"a volume that is itself a home", {"/"}, homeRules, {"/.cache", "/.local/share/Trash"}, {"/.local"}},
        {"homes one level deep on a volume of homes", {"ann", "bob"}, 2 * homeRules, {"/ann/.cache", "/bob/.npm"},
         {"/carol/.cache"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ExclusionRules rules(defaults, {}, c.homes);
        // The count catches needless copies that matching alone would not show, such as one for a
        // home already covered by "*".
        EXPECT_EQ(rules.paths.size(), defaults.size() + c.derived);
        for (const auto& p : c.excluded) EXPECT_TRUE(excludes(rules, p)) << p;
        for (const auto& p : c.kept) EXPECT_FALSE(excludes(rules, p)) << p;
    }
    // Derived rules follow the compiled ones, grouped by their rule.
    const ExclusionRules rules({"/home/*/.cache", "/tmp", "/home/*/.npm"}, {}, {"root", "srv/u"});
    // Two home rules times two homes give four derived rules after the three given ones. "/tmp" is
    // not repeated.
    EXPECT_EQ(rules.paths, (std::vector<Strings>{{"home", "*", ".cache"},
                                                 {"tmp"},
                                                 {"home", "*", ".npm"},
                                                 {"root", ".cache"},
                                                 {"srv", "u", ".cache"},
                                                 {"root", ".npm"},
                                                 {"srv", "u", ".npm"}}));
    // Homes alone add nothing.
    EXPECT_TRUE(ExclusionRules({}, {}, {"root"}).isEmpty());
}

// Rules that clean away to nothing, such as "/" and "", must leave the set empty: a rule without
// components would otherwise stand for the root.
TEST(ExclusionRulesTest, EmptinessAndSettings) {
    EXPECT_TRUE(ExclusionRules({}, {}, {}).isEmpty());
    EXPECT_TRUE(ExclusionRules({"/", ""}, {}, {}).isEmpty());
    EXPECT_FALSE(ExclusionRules({}, {"x"}, {}).isEmpty());

    HelperSettings s;
    s.excludedPathRules = {"data/"};  // taken as stored
    s.excludedDirectoryNames = {"build"};
    const ExclusionRules rules = ExclusionRules::fromSettings(s, {});
    // The stored rule has no leading slash, yet matches because rule and path are compared by
    // components.
    EXPECT_TRUE(excludes(rules, "/data"));
    EXPECT_TRUE(excludes(rules, "/src/build"));

    // The built-in defaults on a typical root volume.
    const ExclusionRules defaults = ExclusionRules::fromSettings(HelperSettings::defaults(), {"root", "home/ann"});
    for (const char* p : {"/tmp", "/var/tmp", "/var/cache", "/proc", "/sys", "/dev", "/run", "/.tessarune-snapshots",
                          "/home/ann/.cache", "/root/.cache", "/home/ann/web/node_modules"})
        EXPECT_TRUE(excludes(defaults, p)) << p;
    for (const char* p : {"/etc", "/home", "/home/ann", "/home/ann/Documents", "/srv", "/var"})
        EXPECT_FALSE(excludes(defaults, p)) << p;
}

// For "/a/Caches/f" the folders "/a" and "/a/Caches" are tested, and the second matches. The last
// component is never tested, so "/a/Caches" itself is kept here although excludesDirectory() would
// exclude it. A match on a higher folder is enough: "/var/cache/apt/x" is excluded through
// "/var/cache".
TEST(ExclusionRules, APathIsExcludedOnlyByAFolderAboveIt) {
    const ExclusionRules rules({"/home/*/.cache", "/var/cache"}, {"Caches"}, {});
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/Caches", false},                  // top level: no folder above
        {"/a/Caches", false},                // the item's own name is not tested
        {"/a/Caches/f", true},               // a named folder above
        {"/Caches/f", true},
        {"/home/u/.cache/x", true},          // "*" matches one component
        {"/home/u/.cache", false},           // the excluded folder itself
        {"/home/u/v/.cache/x", false},       // rule components must line up
        {"/var/cache/apt/x", true},
        {"/var/cached/x", false},
        {"//a///Caches//f", true},           // empty components dropped
    };
    for (const auto& c : cases) EXPECT_EQ(isPathExcluded(c.path, rules), c.excluded) << c.path;
}

}  // namespace
}  // namespace tr
