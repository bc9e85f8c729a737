/*
 * Reads a kernel file to its end and, while a scope lives on the thread, keeps each answer under
 * its key. A thread-local pointer names the outermost scope, whose map serves the nested ones too.
 */
#include "shared/core/ReadFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/core/UniqueFd.hpp"

namespace tr {

namespace {

thread_local KernelReadScope* outermostReadScope = nullptr;

std::optional<std::string> readWholeKernelFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[16384];
    // Reads until 0 bytes come back, because files in /proc report no useful size. A failure
    // midway drops what was read so far.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// Only the outermost scope has a null `outer_`, so only it sets the pointer here and clears it in
// the destructor.
KernelReadScope::KernelReadScope() : outer_(outermostReadScope) {
    if (!outer_) outermostReadScope = this;
}

KernelReadScope::~KernelReadScope() {
    if (!outer_) outermostReadScope = nullptr;
}

std::optional<std::string> KernelReadScope::once(const std::string& key,
                                                 const std::function<std::optional<std::string>()>& read) {
    auto* scope = outermostReadScope;
    if (!scope) return read();
    if (auto it = scope->answers_.find(key); it != scope->answers_.end()) return it->second;
    auto answer = read();
    // A failed read is kept as well, so it is not tried again within the scope.
    scope->answers_.emplace(key, answer);
    return answer;
}

std::optional<std::string> readKernelFile(const std::string& path) { return readWholeKernelFile(path); }

std::optional<std::string> readKernelFileOnce(const std::string& path) {
    return KernelReadScope::once("file:" + path, [&] { return readWholeKernelFile(path); });
}

}  // namespace tr
