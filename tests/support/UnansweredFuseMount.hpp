// A FUSE mount whose server never answers, as any user can make one: the
// kernel holds every lookup below it until the connection ends, which
// happens here when the mount goes (closing the device fails what is held).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tr::testing {

// A user's own mount, as sshfs makes one: no allow_other, so the kernel
// lets that user in and refuses everyone else, root too.
struct FuseOwner {
    uid_t uid = 0;
    gid_t group = 0;
};

struct UnansweredFuseMount {
    // Without an owner: root's, with allow_other (every user reaches it).
    explicit UnansweredFuseMount(const std::string& at, std::optional<FuseOwner> owner = std::nullopt) : path(at) {
        std::filesystem::create_directories(path);
        device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const FuseOwner who = owner.value_or(FuseOwner{});
        const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" +
                                    std::to_string(who.uid) + ",group_id=" + std::to_string(who.group) +
                                    (owner ? "" : ",allow_other");
        mounted = device >= 0 && ::mount("unanswered", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~UnansweredFuseMount() {
        detach();
        if (device >= 0) ::close(device);
    }
    // Gone from the mount table; what is held below it stays held while
    // the device is open, as when a server that hung is left running.
    void detach() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        mounted = false;
    }
    UnansweredFuseMount(const UnansweredFuseMount&) = delete;
    UnansweredFuseMount& operator=(const UnansweredFuseMount&) = delete;

    std::string path;
    int device = -1;
    bool mounted = false;
};

}  // namespace tr::testing
