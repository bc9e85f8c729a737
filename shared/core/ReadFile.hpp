// Small kernel files (/proc, /sys) read whole with read(2). A stream would
// throw when a read fails after the open (a process reaped in between
// answers ESRCH), and nothing a peer does may end the helper that way.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tr {

// The file's bytes, or nothing (errno set) when it cannot be opened or read.
std::optional<std::string> readKernelFile(const std::string& path);
// The same, but within a KernelReadScope on this thread the first answer
// for the path: for facts a listing reads many times (the mount table), not
// for files whose meaning changes under the same name (a pid's or an fd's).
std::optional<std::string> readKernelFileOnce(const std::string& path);

// While one lives on a thread, each kernel fact read through it on that
// thread is read once: a listing of the volumes would otherwise read the
// mount table and every device's sysfs facts many times over, and one
// consistent reading is all it needs. Scopes nest; the outermost holds the
// answers until it ends.
class KernelReadScope {
public:
    KernelReadScope();
    ~KernelReadScope();
    KernelReadScope(const KernelReadScope&) = delete;
    KernelReadScope& operator=(const KernelReadScope&) = delete;

    // `read()`'s answer for `key` ("<kind>:<path>"), asked once per
    // outermost scope; without a scope on this thread, asked every time.
    static std::optional<std::string> once(const std::string& key,
                                           const std::function<std::optional<std::string>()>& read);

private:
    KernelReadScope* outer_;
    std::map<std::string, std::optional<std::string>> answers_;
};

}  // namespace tr
