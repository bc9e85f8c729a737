// Which mail is wanted, and how the mail server is reached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tr {

// The values 0 to 2 index a table in EmailScope.cpp, so a new enumerator needs a row at the same
// position there and an entry in the list below.
enum class EmailScope : uint8_t { critical, notifications, everything };
// emailScopeFromRaw searches this list only, so a value left out could be written but not read
// back.
inline constexpr std::array<EmailScope, 3> kAllEmailScopes = {EmailScope::critical, EmailScope::notifications,
                                                              EmailScope::everything};
std::string_view rawValue(EmailScope scope);
std::optional<EmailScope> emailScopeFromRaw(std::string_view raw);
std::string_view displayName(EmailScope scope);
std::string_view detail(EmailScope scope);

// Also a table index, under the same rule of matching order.
enum class SMTPSecurity : uint8_t { tls, startTLS, none };
inline constexpr std::array<SMTPSecurity, 3> kAllSMTPSecurities = {SMTPSecurity::tls, SMTPSecurity::startTLS,
                                                                   SMTPSecurity::none};
std::string_view rawValue(SMTPSecurity security);
std::optional<SMTPSecurity> smtpSecurityFromRaw(std::string_view raw);
std::string_view displayName(SMTPSecurity security);
int64_t defaultPort(SMTPSecurity security);

}  // namespace tr
