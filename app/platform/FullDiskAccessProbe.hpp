// Whether the application may read what the system guards. Linux has no
// such gate: the probe answers granted.
#pragma once

namespace tr::app {

class FullDiskAccessProbe {
public:
    virtual ~FullDiskAccessProbe() = default;
    virtual bool probe() = 0;
};

class LinuxFullDiskAccessProbe final : public FullDiskAccessProbe {
public:
    bool probe() override { return true; }
};

}  // namespace tr::app
