// A client process for tests against the installed helper: asks for the
// protocol version and the helper's version through HelperClient and prints
// them, or the error, one line each.
//   tessarune-client-probe <socket> <expected helper executable>
#include <cstdio>
#include <string>

#include "shared/client/HelperClient.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <socket> <helper executable>\n", argv[0]);
        return 64;
    }
    using namespace tr::client;
    HelperClient client({argv[1], HelperRequirement{0, argv[2]}, nullptr});
    auto protocolVersion = client.getProtocolVersion();
    if (protocolVersion.ok()) std::printf("protocol=%lld\n", static_cast<long long>(protocolVersion.value()));
    else std::printf("error=%s\n", protocolVersion.error().description.c_str());
    auto version = client.pingVersion(5);
    if (version.ok()) std::printf("version=%s\n", version.value().c_str());
    else std::printf("error=%s\n", version.error().description.c_str());
    return protocolVersion.ok() && version.ok() ? 0 : 1;
}
