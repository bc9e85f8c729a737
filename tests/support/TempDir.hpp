#pragma once

#include <string>
#include <vector>

namespace tr::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tessarune-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// For a program a test starts with an environment of its own (as root too):
// TMPDIR as the test has it, and a runtime folder of its own, removed with
// this. Without them Qt and a media preview's sound client make
// <tmp>/runtime-<user> and <tmp>/pulse-* (with no TMPDIR, in the machine's
// /tmp) and nothing removes them.
class ProgramFolders {
public:
    ProgramFolders();
    std::vector<std::string> environment() const;

private:
    TempDir runtime_;
};

struct CommandResult {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

// The value of `key=` on its own line of a probe's output; "<missing key>"
// when no line starts with it.
std::string outputField(const std::string& out, const std::string& key);

// Runs argv (no shell) and collects its output; for test set-up only.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = {});
// Runs argv and fails the current test with its output when it exits non-zero.
std::string runChecked(const std::vector<std::string>& argv);
// The lines of a command's output, without their line ends.
std::vector<std::string> outputLines(const std::string& text);

// Unmounts every mount at or below `dir`, deepest first (lazily where busy).
void unmountAllBelow(const std::string& dir);

// Lets other users reach `path`: it and each folder above it up to `ownTop`,
// a folder the test made, become 0755. Nothing above `ownTop` changes; when
// those folders are not searchable by others this throws instead.
void makeReachableByOthers(const std::string& path, const std::string& ownTop);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

}  // namespace tr::testing
