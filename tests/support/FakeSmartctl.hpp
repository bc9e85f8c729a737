// A stand-in for smartctl at <root>/usr/sbin/smartctl: a shell script that
// appends its arguments to <root>/smartctl-runs.log, waits a moment (so
// concurrent callers overlap) and prints an NVMe report of 3 % endurance used
// and 36 °C, or what setFakeSmartctlAnswer asked for.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

inline constexpr const char* kFakeSmartReport =
    R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},)"
    R"("device":{"name":"/dev/disk","type":"nvme","protocol":"NVMe"},"model_name":"Bramble Test Disk",)"
    R"("serial_number":"BT-0001","firmware_version":"1.0","smart_status":{"passed":true},)"
    R"("nvme_smart_health_information_log":{"critical_warning":0,"temperature":36,"available_spare":100,)"
    R"("available_spare_threshold":10,"percentage_used":3,"data_units_read":1000,"data_units_written":2000,)"
    R"("power_cycles":12,"power_on_hours":345,"unsafe_shutdowns":1,"media_errors":0,"num_err_log_entries":0},)"
    R"("temperature":{"current":36},"power_cycle_count":12,"power_on_time":{"hours":345}})";

// Installs the script with `mode`; returns the path of its run log.
inline std::string installFakeSmartctl(const std::string& root, mode_t mode = 0755) {
    const std::string folder = root + "/usr/sbin";
    std::filesystem::create_directories(folder);
    ::chmod((root + "/usr").c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    const std::string log = root + "/smartctl-runs.log";
    const std::string path = folder + "/smartctl";
    const std::string answer = root + "/smartctl-answer";
    writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + log + "'\nsleep \"$(cat '" + answer + ".delay' 2>/dev/null || echo 0.3)\"\n" +
                        "if [ -f '" + answer + ".json' ]; then cat '" + answer + ".json'; exit \"$(cat '" + answer +
                        ".status')\"; fi\ncat <<'EOF'\n" + kFakeSmartReport + "\nEOF\n");
    ::chown(path.c_str(), 0, 0);
    ::chmod(path.c_str(), mode);
    return log;
}

// From now on the stand-in waits `delaySeconds`, prints `json` and exits
// with `status`.
inline void setFakeSmartctlAnswer(const std::string& root, int status, const std::string& json,
                                  double delaySeconds = 0.3) {
    writeFile(root + "/smartctl-answer.json", json + "\n");
    writeFile(root + "/smartctl-answer.status", std::to_string(status) + "\n");
    writeFile(root + "/smartctl-answer.delay", std::to_string(delaySeconds) + "\n");
}

}  // namespace tr::testing
