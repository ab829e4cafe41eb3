/*
 * Brings libgcrypt up once per process and builds one-shot digests and hex text on it; digest()
 * runs the set-up itself, so its callers need no earlier call.
 */
#include "util/gcrypt_util.h"

#include <gcrypt.h>

#include <mutex>

namespace tw::gcrypt_util {

void init_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libgcrypt wants the version check before its other functions, since it also initialises
        // the library's internals.
        gcry_check_version(GCRYPT_VERSION);
        // Another library may have set the library up already; the settings are its to make.
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::vector<uint8_t> digest(int algorithm, std::string_view bytes) {
    init_gcrypt();
    std::vector<uint8_t> out(gcry_md_get_algo_dlen(algorithm));
    gcry_md_hash_buffer(algorithm, out.data(), bytes.data(), bytes.size());
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0xa7 gives "a", then "7".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

}  // namespace tw::gcrypt_util
