// One plain-text e-mail as the helper hands it to the mail client.
#pragma once

#include <string>
#include <vector>

#include "shared/core/Date.hpp"

namespace tr {

struct EmailMessage {
    std::string fromAddress;              // From, MAIL FROM and the Message-ID's domain
    std::string fromName;                 // display name in From
    std::vector<std::string> recipients;  // To, and one RCPT TO each, in order
    std::string subject;
    std::string body;
    Date date;                            // the Date header
    std::string mailer;                   // X-Mailer
};

}  // namespace tr
