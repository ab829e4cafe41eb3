// Encryption of the stored SSH secrets: AES-256-GCM-SIV over a random prefix, as lowercase hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::enc_util {

Result<std::string> aes256_enc_str_to_hex_str(std::string_view text);
Result<std::string> aes256_dec_hex_str_to_str(std::string_view stored);
Result<std::vector<uint8_t>> hex_str_to_bytes(std::string_view hex);

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr const char* kKeyVariable = "TWINSCOPE_ENC_KEY";
// The one nonce of every stored value; changing it makes the stored values unreadable.
inline constexpr std::array<uint8_t, kNonceSize> kStoredNonce = {
    0xcf, 0xc2, 0xec, 0x28, 0xd7, 0xe0, 0xff, 0xcf, 0xdb, 0x65, 0xb3, 0x24};

// The key setting: TWINSCOPE_ENC_KEY. When it is absent, the key kept in the `.env` of the
// application cache directory is used, or a new random key is appended there (created 0600);
// either way it is then set in the process environment. A key that is not 32 bytes is refused.
Result<std::string> enc_key();

// AES-256-GCM-SIV: the ciphertext followed by the 16-byte tag. Failures carry the text "Error".
Result<std::vector<uint8_t>> gcm_siv_seal(std::string_view key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad = {});
Result<std::vector<uint8_t>> gcm_siv_open(std::string_view key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> sealed,
                                          std::span<const uint8_t> aad = {});

// `length` characters drawn uniformly from A-Z, a-z, 0-9 by the system's secure generator.
std::string random_alphanumeric(size_t length);

}  // namespace tw::enc_util
