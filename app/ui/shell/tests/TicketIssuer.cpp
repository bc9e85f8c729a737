// Stands in for the file-manager extension's host in the application's
// end-to-end tests: asks the helper for one action ticket and prints it.
//   tessarune-ticket-issuer <socket> <helper executable> <action> <payload>
#include <cstdio>

#include "shared/client/HelperClient.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    using namespace tr::client;
    HelperClient client({argv[1], HelperRequirement{0, argv[2]}, nullptr});
    auto ticket = client.issueFinderActionTicket(argv[3], argv[4]);
    if (!ticket) {
        std::fprintf(stderr, "%s\n", ticket.error().localizedDescription().c_str());
        return 1;
    }
    std::printf("%s\n", ticket.value().c_str());
    return 0;
}
