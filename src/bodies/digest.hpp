#pragma once
// SHA-256 as 64 lowercase hexadecimal digits: the one implementation in
// lib/integrity, named here for the body and EML code.
#include "lib/integrity/hashing.hpp"

namespace halvoren::bodies {

using integrity::sha256_hex;

}  // namespace halvoren::bodies
