// Encryption of the stored SSH secrets: AES-256-GCM-SIV over a random prefix, as lowercase hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::enc_util {

Result<std::string> aes256_enc_str_to_hex_str(std::string_view text);
Result<std::string> aes256_dec_hex_str_to_str(std::string_view stored);
Result<std::vector<uint8_t>> hex_str_to_bytes(std::string_view hex);

}  // namespace tw::enc_util
