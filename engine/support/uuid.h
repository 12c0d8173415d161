// Random identifiers made by the sync host: UUIDs of version 4 from the system's random source.
#pragma once

#include <string>

namespace pelmar::uuid {

// 36 lower-case characters with hyphens, e.g. "3f2b6c1e-9a4d-4e7b-8c21-5d0f9e8a7b6c".
std::string new_v4();

// The same value without hyphens: 32 lower-case hexadecimal digits.
std::string new_v4_simple();

}  // namespace pelmar::uuid
