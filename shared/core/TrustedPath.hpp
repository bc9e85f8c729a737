// Whether a path names what root put there: root owns it and every folder
// above it, and nobody else can write any of them, so no other account can
// swap what the path names.
#pragma once

#include <string>

namespace tr {

// A folder with the sticky bit (like /tmp) may be writable by all, since
// nobody can replace what root put there. Links along the path are not
// followed. `why` names the first failure.
bool isTrustedPath(const std::string& path, std::string* why = nullptr);

}  // namespace tr
