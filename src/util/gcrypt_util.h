// The one set-up of libgcrypt for the process, and the digests and hex form built on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::gcrypt_util {

// Sets the library up once (no secure memory); every user of libgcrypt calls this first.
void init_gcrypt();
// The digest of `bytes` under a libgcrypt algorithm id (GCRY_MD_MD5, GCRY_MD_SHA384, ...).
std::vector<uint8_t> digest(int algorithm, std::string_view bytes);
// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace tw::gcrypt_util
