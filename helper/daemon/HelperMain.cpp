#include "helper/daemon/HelperStartup.hpp"
#include "helper/service/ServiceInstall.hpp"

int main(int argc, char** argv) { return tr::daemon::runHelper(argc, argv, tr::service::helperExtensions()); }
