// Shared set-up of the store tests: a fresh root per test and file facts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "helper/log/HelperLog.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::stores::testing {

struct FileFacts {
    bool exists = false;
    unsigned mode = 0;  // permission bits
    unsigned uid = 0, gid = 0;
    bool isDirectory = false;
    bool isLink = false;
};

inline FileFacts factsOf(const std::string& path) {
    struct stat st {};
    FileFacts f;
    if (::lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.isDirectory = S_ISDIR(st.st_mode);
    f.isLink = S_ISLNK(st.st_mode);
    return f;
}

// Makes `path` read-only for as long as it lives: a read-only bind mount of
// the path onto itself. Writes then fail with EROFS, even for root.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(std::string path) : path_(std::move(path)) {
        tr::testing::runChecked({"mount", "--bind", path_, path_});
        tr::testing::runChecked({"mount", "-o", "remount,bind,ro", path_});
    }
    ~ReadOnlyBind() { tr::testing::run({"umount", path_}); }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

private:
    std::string path_;
};

// Points the state directory into a temporary root for one test.
class StateRootTest : public ::testing::Test {
public:
    void SetUp() override { paths::setRootForTesting(root_.path()); }
    void TearDown() override { paths::setRootForTesting(""); }
    std::string stateDir() const { return paths::stateDirectory(); }
    std::string statePath(const std::string& name) const { return stateDir() + "/" + name; }
    void putStateFile(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(stateDir());
        ::chmod(stateDir().c_str(), 0700);
        tr::testing::writeFile(statePath(name), content);
    }
    tr::testing::TempDir root_{"tessarune-stores"};
};

// A state root whose helper log lines go to "helper.log" inside it.
class LoggedStateRootTest : public StateRootTest {
public:
    void SetUp() override {
        StateRootTest::SetUp();
        logPath_ = root_.file("helper.log");
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        HelperLog::testing::setOutput(logFd_, false);
    }
    void TearDown() override {
        HelperLog::testing::setOutput(-1, false);
        ::close(logFd_);
        StateRootTest::TearDown();
    }
    std::string logText() const { return tr::testing::readFile(logPath_); }
    std::string logPath_;
    int logFd_ = -1;
};

}  // namespace tr::stores::testing
