#include <sqlite3.h>

#include "helper/daemon/HelperStartup.hpp"
#include "helper/service/ServiceInstall.hpp"

int main(int argc, char** argv) {
    // Before SQLite starts, or it is refused. With its memory statistics on
    // (the system library's default, which has no lookaside either) every
    // allocation takes one lock for the whole process, and the pooled
    // readers reading at once queue on it: three users' searches held their
    // readers 4-6 times as long as one alone, and a rare user waited on them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return tr::daemon::runHelper(argc, argv, tr::service::helperExtensions());
}
