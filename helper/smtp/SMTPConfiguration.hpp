// How one message reaches the mail server. The password is user data: it is
// never logged, shown or written anywhere by the client.
#pragma once

#include <cstdint>
#include <string>

#include "shared/email/EmailScope.hpp"

namespace tr {

struct SMTPConfiguration {
    std::string host;  // used as configured, for the connection and in every message
    int64_t port = 587;
    SMTPSecurity security = SMTPSecurity::startTLS;
    std::string username;  // empty: no sign-in
    std::string password;
    double timeout = 30;  // seconds; the limit of every single wait
    // Seconds for the whole dialogue, name resolution included; 0 means ten
    // times `timeout`. Without it a server answering each wait just in time
    // would hold the sender for ever.
    double dialogueTimeout = 0;

    double dialogueLimit() const { return dialogueTimeout > 0 ? dialogueTimeout : 10 * timeout; }
};

}  // namespace tr
