// A FUSE mount whose server never answers, as any user can make one: the
// kernel holds every lookup below it until the connection ends, which
// happens here when the mount goes (closing the device fails what is held).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tr::testing {

struct UnansweredFuseMount {
    explicit UnansweredFuseMount(const std::string& at) : path(at) {
        std::filesystem::create_directories(path);
        device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const std::string options =
            "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        mounted = device >= 0 && ::mount("unanswered", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~UnansweredFuseMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        if (device >= 0) ::close(device);
    }
    UnansweredFuseMount(const UnansweredFuseMount&) = delete;
    UnansweredFuseMount& operator=(const UnansweredFuseMount&) = delete;

    std::string path;
    int device = -1;
    bool mounted = false;
};

}  // namespace tr::testing
