// trune create: a new volume in a container, made by the helper.
#include <map>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"

namespace tr::cli {

namespace {

// Text of nothing but blanks must return early: substr with a start of npos would throw.
std::string trimmedSpacesAndTabs(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Splits "key=value,key=value" into the map, overwriting a key already there, so the last of
// several settings wins, also across repeated -o words. Keys are lower-cased, values keep their
// case: "Quota = 10G,type=btrfs" stores quota as "10G" and type as "btrfs". An item without "=",
// or with nothing after it, is skipped.
void parseOptionList(const std::string& text, std::map<std::string, std::string>& options) {
    size_t start = 0;
    // The bound includes the size itself, where substr still yields an empty item; the step past
    // the last comma then ends the loop. For "a=1," start goes 0, 4, 5.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        size_t b = 0;
        while (b < item.size() && item[b] == '=') ++b;  // a leading "=" is no split
        item = item.substr(b);
        // Only the first "=" splits, so "mountpoint=/a=b" keeps "/a=b" as its value.
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) continue;
        std::string key = lowercased(trimmedSpacesAndTabs(item.substr(0, eq)));
        options[key] = trimmedSpacesAndTabs(item.substr(eq + 1));
    }
}

int CLI::create(const std::vector<std::string>& args) {
    std::map<std::string, std::string> options;
    std::optional<std::string> operand;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o") {
            if (i + 1 >= args.size()) {
                err("create: -o needs a value\n");
                return kExitUsage;
            }
            // The word after -o is consumed here whatever it looks like, so it is never taken for
            // an operand or an unknown option.
            parseOptionList(args[++i], options);
        } else if (startsWith(a, "-o=")) {
            parseOptionList(a.substr(3), options);
        } else if (startsWith(a, "-")) {
            err("create: unknown option " + a + "\n");
            return kExitUsage;
        } else if (!operand) {
            operand = a;
        } else {
            err("create: unexpected argument " + a + "\n");
            return kExitUsage;
        }
    }
    // A missing operand counts as a missing slash, and the order of the tests keeps the empty
    // optional from being read. The first slash splits: "loop0/a/b" gives container "loop0" and
    // name "a/b".
    size_t slash = operand ? operand->find('/') : std::string::npos;
    if (slash == std::string::npos || slash == 0 || slash + 1 == operand->size()) {
        err("create: <container>/<volume-name> required (e.g. loop0/Media)\n");
        return kExitUsage;
    }
    std::string container = operand->substr(0, slash), name = operand->substr(slash + 1);
    // An absent option stays nullopt, so the helper can tell "not given" from a given value.
    auto option = [&](const char* key) -> std::optional<std::string> {
        auto it = options.find(key);
        if (it == options.end()) return std::nullopt;
        return it->second;
    };
    // btrfs only knows case-sensitive names, so that is the type to make.
    // The two older type words stay accepted for scripts that pass them; the
    // case-insensitive one then hears the helper's reason.
    std::string type = lowercased(option("type").value_or("btrfs"));
    if (type != "btrfs" && type != "apfs" && type != "apfsx") {
        err("create: type must be btrfs\n");
        return kExitUsage;
    }
    if (auto enc = option("encrypted"); enc && parseBool(*enc).value_or(false)) {
        err("create: encrypted volumes aren't supported: btrfs cannot encrypt a subvolume\n");
        return kExitUsage;
    }
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Creating volume…");
    // Only "apfs" passes false for the third argument; "btrfs", the default, and "apfsx" both pass
    // true.
    auto created = helper().createAPFSVolume(container, name, type != "apfs", std::nullopt, std::nullopt,
                                             option("quota"), option("reserve"), option("mountpoint"));
    spinner.stop();
    if (!created) return report(created.error());
    outLine(*created);
    return kExitSuccess;
}

}  // namespace tr::cli
