#pragma once
// Random identifiers.

#include <string>

namespace kestrel {

// A fresh version 4 UUID as 36 lower-case characters, groups 8-4-4-4-12 joined by hyphens.
std::string new_uuid_v4();

}  // namespace kestrel
