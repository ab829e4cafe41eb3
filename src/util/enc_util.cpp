/*
 * Encrypts short texts to hex for storage and decrypts them again, and finds or creates the key
 * for both. aes256_enc_str_to_hex_str puts a random prefix before the text, seals it with
 * gcm_siv_seal and writes it as hex; aes256_dec_hex_str_to_str runs the same steps backwards. Both
 * get the key from enc_key, which looks in the process environment first and then in the cache
 * directory's `.env`. Once found, the key is put into the environment, so later calls need no file
 * access. The prefix length, separator and nonce together form the stored format, and both
 * directions must agree on them.
 */
#include "util/enc_util.h"

#include "util/gcrypt_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <gcrypt.h>

#include "util/app_dirs.h"
#include "util/env.h"
#include "util/env_util.h"
#include "util/os_error.h"
#include "util/posix_file.h"

namespace tw::enc_util {

using gcrypt_util::init_gcrypt;
using gcrypt_util::to_hex;
namespace {

namespace fs = std::filesystem;

// Decryption drops this many characters and the '-', so a change here would cut values already
// stored in the wrong place.
constexpr size_t kPrefixSize = 40;
constexpr uint64_t kMaxPlaintext = uint64_t{1} << 36;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct CipherCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// Cipher failures share this one text, so a caller cannot tell a wrong key from altered data by
// the message.
Error cipher_error() {
    return Error("Error");
}

// The cipher is built anew for every value: nothing of a key outlives the call.
Result<Cipher> build_cipher(std::string_view key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad) {
    // The sizes are checked here because the key and nonce arrive as views of any length, while
    // AES-256 needs exactly 32 bytes.
    if (key.size() != kKeySize) return Error(fmt::format("the key must be {} bytes", kKeySize));
    if (nonce.size() != kNonceSize)
        return Error(fmt::format("the nonce must be {} bytes", kNonceSize));
    init_gcrypt();
    gcry_cipher_hd_t raw = nullptr;
    if (gcry_cipher_open(&raw, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0))
        return cipher_error();
    // The handle gets its owner before the next calls, so an early return on a failed setup still
    // closes it.
    Cipher cipher(raw);
    // The order matters: key, then nonce, then additional data, all before any text is processed.
    // Empty additional data is not passed at all.
    if (gcry_cipher_setkey(raw, key.data(), key.size()) ||
        gcry_cipher_setiv(raw, nonce.data(), nonce.size()) ||
        (!aad.empty() && gcry_cipher_authenticate(raw, aad.data(), aad.size())))
        return cipher_error();
    return cipher;
}

// Refuses a key of the wrong length instead of padding or cutting it. The message gives the length
// but not the key.
Result<std::string> checked_key(std::string key) {
    if (key.size() != kKeySize) {
        return Error(fmt::format("{} must be exactly {} bytes long, but it has {}", kKeyVariable,
                                 kKeySize, key.size()));
    }
    return key;
}

// The key kept in the cache directory's `.env`, or a new one appended to it. The file lock
// keeps two processes from each appending a key of their own.
Result<std::string> stored_or_new_key() {
    // enc_key calls this with its mutex held, which covers the threads of this process; the file
    // lock below covers other processes.
    auto dir = get_app_cache_dir();
    if (!dir) {
        return Error(
            fmt::format("{} is not set and there is no application cache directory to "
                        "keep a generated key in",
                        kKeyVariable));
    }
    (void)make_private_folder(*dir);
    fs::path file = *dir / ".env";
    // The mode 0600 applies only when the file is created here; an existing file keeps its
    // permissions. O_APPEND puts the new key after whatever the file already holds.
    UniqueFd fd{::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
    if (!fd.valid())
        return Error(fmt::format("cannot open {}: {}", file.string(), os_error_text(errno)));
    // Another user's key would let him read the secrets, and his file is not ours to write.
    if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && st.st_uid != ::geteuid() && st.st_uid != 0)
        return Error(
            fmt::format("{} belongs to user id {}, not to this user ({}); its key is not used",
                        file.string(), st.st_uid, ::geteuid()));
    // Taken before the read, so a process that waited here reads the key the other one has just
    // appended and does not make a second. The lock stays until the descriptor closes.
    if (::flock(fd.get(), LOCK_EX) != 0)
        return Error(fmt::format("cannot lock {}: {}", file.string(), os_error_text(errno)));
    auto text = read_fd_to_end(fd.get(), kMaxSmallFileBytes);
    if (!text) return std::move(text).error().context("cannot read " + file.string());
    std::optional<std::string> kept;
    for (auto& [name, value] : parse_env_text(*text).vars)
        if (name == kKeyVariable) kept = value;  // the last one wins, as when it is loaded
    // Returned without a length check; enc_key does that, so a kept key of the wrong size is an
    // error and is not replaced by a new one.
    if (kept) return *kept;

    std::string key = random_alphanumeric(kKeySize);
    // A file ending in "A=1" without a line feed gets one first; otherwise the key's line would
    // become part of that value.
    std::string line = fmt::format("{}{}={}\n", text->empty() || text->back() == '\n' ? "" : "\n",
                                   kKeyVariable, key);
    if (Status w = write_all(fd.get(), line); !w.ok())
        return std::move(w).error().context("cannot write " + file.string());
    ::fsync(fd.get());
    return key;
}

// Returns -1 for anything that is not a hex digit, which hex_str_to_bytes tests before combining
// the two halves.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops the first `count` code points of valid UTF-8 text.
std::string drop_code_points(std::string_view text, size_t count) {
    // Each pass takes one lead byte and then its continuation bytes, those of the form 10xxxxxx.
    // Text with fewer than `count` code points gives an empty string.
    size_t i = 0;
    for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(i));
}

// Plain secrets do not linger in freed memory.
void wipe(void* data, size_t size) {
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (size > 0) explicit_bzero(data, size);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> enc_key() {
    // The usual path once a key is set; it does not take the mutex below.
    if (auto key = env::get(kKeyVariable)) return checked_key(*key);
    static std::mutex mu;
    std::lock_guard lock(mu);
    // Another thread may have made the key while this one waited.
    if (auto key = env::get(kKeyVariable)) return checked_key(*key);
    TW_ASSIGN_OR_RETURN(std::string key, stored_or_new_key());
    // The length is checked before the key goes into the environment, so a refused key is not
    // published and the next call looks in the file again.
    TW_ASSIGN_OR_RETURN(key, checked_key(std::move(key)));
    env::set(kKeyVariable, key);
    return key;
}

std::string random_alphanumeric(size_t length) {
    init_gcrypt();
    // 248 is the largest multiple of 62 within a byte: rejecting bytes above it keeps the
    // draw uniform.
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
    std::string out;
    out.reserve(length);
    std::array<unsigned char, 64> buf;
    while (out.size() < length) {
        gcry_randomize(buf.data(), buf.size(), GCRY_STRONG_RANDOM);
        for (unsigned char b : buf) {
            // With 62 characters, bytes 0 to 247 reach each character from exactly four values;
            // 248 to 255 would favour the first eight. Rejected bytes are why the outer loop may
            // need another buffer.
            if (b >= kLimit) continue;
            out += kAlphabet[b % kAlphabet.size()];
            if (out.size() == length) break;
        }
    }
    return out;
}

Result<std::vector<uint8_t>> gcm_siv_seal(std::string_view key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad) {
    if (plaintext.size() > kMaxPlaintext) return cipher_error();
    TW_ASSIGN_OR_RETURN(Cipher cipher, build_cipher(key, nonce, aad));
    // The tag goes right behind the ciphertext, so an empty plaintext still gives 16 bytes.
    std::vector<uint8_t> sealed(plaintext.size() + kTagSize);
    // The whole text must go through in one call marked as final, since the tag is computed over
    // all of it before encryption starts.
    if (gcry_cipher_final(cipher.get()) ||
        gcry_cipher_encrypt(cipher.get(), sealed.data(), plaintext.size(), plaintext.data(),
                            plaintext.size()) ||
        gcry_cipher_gettag(cipher.get(), sealed.data() + plaintext.size(), kTagSize))
        return cipher_error();
    return sealed;
}

Result<std::vector<uint8_t>> gcm_siv_open(std::string_view key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> sealed,
                                          std::span<const uint8_t> aad) {
    // Guards the subtraction below, which would wrap around for input shorter than a tag. Exactly
    // 16 bytes is valid and opens to an empty text.
    if (sealed.size() < kTagSize) return cipher_error();
    TW_ASSIGN_OR_RETURN(Cipher cipher, build_cipher(key, nonce, aad));
    size_t n = sealed.size() - kTagSize;
    std::vector<uint8_t> plain(n);
    // GCM-SIV derives the keystream from the tag, so the tag goes in before the ciphertext.
    if (gcry_cipher_set_decryption_tag(cipher.get(), sealed.data() + n, kTagSize) ||
        gcry_cipher_final(cipher.get()) ||
        gcry_cipher_decrypt(cipher.get(), plain.data(), n, sealed.data(), n))
        return cipher_error();
    return plain;
}

Result<std::vector<uint8_t>> hex_str_to_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return Error("odd number of hex digits");
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]);
        int lo = hex_digit(hex[i + 1]);
        // The offset reported is that of the pair, so "4x" fails at 0 although the bad digit is at
        // 1. A good pair such as "4a" gives 4 << 4 | 10 = 74.
        if (hi < 0 || lo < 0)
            return Error(fmt::format("invalid digit found in string at offset {}", i));
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

Result<std::string> aes256_enc_str_to_hex_str(std::string_view text) {
    // The nonce is the same for every value, so without this prefix equal secrets would give equal
    // hex. For "abc" the sealed text is 40 + 1 + 3 = 44 bytes, 60 with the tag, and 120 hex
    // digits.
    std::string plaintext = random_alphanumeric(kPrefixSize);
    plaintext += '-';
    plaintext += text;
    TW_ASSIGN_OR_RETURN(std::string key, enc_key());
    auto sealed = gcm_siv_seal(key, kStoredNonce, bytes_of(plaintext));
    // Done before the result is looked at, so a failed seal clears the plaintext too.
    wipe(plaintext.data(), plaintext.size());
    if (!sealed) return Error("failed to cipher.encrypt " + sealed.error().message());
    return to_hex(*sealed);
}

Result<std::string> aes256_dec_hex_str_to_str(std::string_view stored) {
    TW_ASSIGN_OR_RETURN(std::string key, enc_key());
    TW_ASSIGN_OR_RETURN(auto sealed,
                        hex_str_to_bytes(stored).context(
                            "failed to hex_str_to_bytes in aes256_dec_hex_str_to_str"));
    auto plain = gcm_siv_open(key, kStoredNonce, sealed);
    if (!plain) return Error("failed to cipher.decrypt " + plain.error().message());
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    // Checked before the prefix is dropped, because drop_code_points relies on valid UTF-8.
    auto bad = utf8_error_offset(text);
    Result<std::string> out =
        bad ? Result<std::string>(Error(fmt::format("invalid utf-8 sequence at byte {}", *bad))
                                      .context("failed to String::from_utf8"))
            : drop_code_points(text, kPrefixSize + 1);
    // `text` is a view of these bytes, so the wipe has to wait until `out` holds its own copy.
    wipe(plain->data(), plain->size());
    return out;
}

}  // namespace tw::enc_util
