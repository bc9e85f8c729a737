// A gui client for the host's end-to-end test: redeems one ticket and
// prints "redeemed" or "refused".
//   tessarune-ticket-probe <socket> <helper executable> <ticket> <action> <payload>
#include <cstdio>

#include "shared/client/HelperClient.hpp"

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    using namespace tr::client;
    HelperClient client({argv[1], HelperRequirement{0, argv[2]}, nullptr});
    auto redeemed = client.consumeFinderActionTicket(argv[3], argv[4], argv[5]);
    std::printf("%s\n", redeemed.ok() && redeemed.value() ? "redeemed" : "refused");
    return 0;
}
