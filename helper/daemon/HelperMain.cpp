#include "helper/daemon/HelperStartup.hpp"

int main(int argc, char** argv) { return tr::daemon::runHelper(argc, argv); }
