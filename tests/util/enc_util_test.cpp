/*
 * Tests the encryption of short texts, such as passwords, into hex strings for storage, and the
 * handling of the key they need. Encrypting puts 40 random characters and a dash before the text,
 * seals it with AES-256-GCM-SIV under a fixed nonce and writes the result as hex; decrypting
 * undoes these steps in reverse. The key comes from an environment variable or, when that is
 * absent, from a .env file in the cache folder, where a new one is written if need be. As the key
 * lives in the process environment, which the tests share, the fixtures restore the variables they
 * change.
 */
#include "util/enc_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "util/env.h"

namespace tw::enc_util {
namespace {

// Exactly 32 characters, the length the key must have: three runs of ten and two signs.
constexpr const char* kTestKey = "0123456789abcdefghijABCDEFGHIJ!?";

// For input known to be valid hex; tests of bad input call hex_str_to_bytes and look at its
// result.
std::vector<uint8_t> unhex(std::string_view hex) {
    return hex_str_to_bytes(hex).value();
}

// A view without a copy, so the text must outlive its use. A temporary passed straight into a call
// lives until that call has returned.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes two lowercase digits per byte, leading zero included, the same form as the stored values
// and the vectors below.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Restores the variables a test changes.
using ScopedVar = test::ScopedEnv;

class EncUtil : public ::testing::Test {
  protected:
    void SetUp() override { env::set(kKeyVariable, kTestKey); }
    // Built together with the fixture, before SetUp sets the test key, so it can put back what was
    // there before.
    ScopedVar key_{kKeyVariable};
};

TEST(GcmSiv, MatchesPublishedAes256Vectors) {
    struct Case {
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* aad;
        // The ciphertext followed by the 16-byte tag, so it is 16 bytes longer than the plaintext:
        // 8 bytes in give 24 bytes, or 48 digits.
        const char* sealed;
    };
    const char* k1 = "0100000000000000000000000000000000000000000000000000000000000000";
    const char* n1 = "030000000000000000000000";
    const char* k0 = "0000000000000000000000000000000000000000000000000000000000000000";
    const char* n0 = "000000000000000000000000";
    const Case cases[] = {
        {k1, n1, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
        {k1, n1, "0100000000000000", "", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
        {k1, n1, "010000000000000000000000", "",
         "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
        {k1, n1, "01000000000000000000000000000000", "",
         "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
        {k1, n1, "0100000000000000000000000000000002000000000000000000000000000000", "",
         "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027f"
         "e819e63abcd020b006a976397632eb5d"},
        {k1, n1, "0200000000000000", "01", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
        // The counter-wrap vectors.
        {k0, n0, "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108", "",
         "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3ea"
         "ffffffff000000000000000000000000"},
        {k0, n0, "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000", "",
         "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sealed);
        auto key_bytes = unhex(c.key);
        // Built from a pair of iterators because the key holds zero bytes, at which a C string
        // would end.
        std::string key(key_bytes.begin(), key_bytes.end());
        auto sealed = gcm_siv_seal(key, unhex(c.nonce), unhex(c.plaintext), unhex(c.aad));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(hex_of(*sealed), c.sealed);
        auto opened = gcm_siv_open(key, unhex(c.nonce), unhex(c.sealed), unhex(c.aad));
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(hex_of(*opened), c.plaintext);
    }
}

// Several of the bad inputs are ones that a lenient number parser would take: a leading space, a
// plus or a minus sign. "00zz" shows that a good first pair doesn't excuse a bad later one.
TEST(HexStrToBytes, ReadsPairsOfEitherCase) {
    EXPECT_EQ(unhex("00ff10AbcD"), (std::vector<uint8_t>{0x00, 0xff, 0x10, 0xab, 0xcd}));
    EXPECT_TRUE(unhex("").empty());
    for (std::string_view bad : {"abc", "0g", "G0", " 0", "+f", "-1", "\xc3\xa9", "00zz"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hex_str_to_bytes(bad).ok());
    }
}

TEST_F(EncUtil, RoundTripsAnyText) {
    const std::string long_text(100000, 'x');
    // Texts with dashes matter because a dash also ends the random prefix. They survive since
    // decrypting drops a fixed number of characters instead of searching for a dash.
    for (std::string_view text :
         {std::string_view(""), std::string_view("secret"), std::string_view("-"),
          std::string_view("a-b--c-"), std::string_view("p\xc3\xa4ss \xe3\x83\x91\xf0\x9f\x94\x91"),
          std::string_view(long_text)}) {
        SCOPED_TRACE(text.substr(0, 20));
        auto stored = aes256_enc_str_to_hex_str(text);
        ASSERT_TRUE(stored.ok()) << stored.error().long_form();
        // The 57 extra bytes are the 40 prefix characters, the dash and the 16-byte tag, and each
        // byte takes two digits: "secret" gives 2 * (57 + 6) = 126.
        EXPECT_EQ(stored->size(), 2 * (57 + text.size()));
        EXPECT_TRUE(std::all_of(stored->begin(), stored->end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }));
        auto back = aes256_dec_hex_str_to_str(*stored);
        ASSERT_TRUE(back.ok()) << back.error().long_form();
        EXPECT_EQ(*back, text);
    }
}

TEST_F(EncUtil, StoredLengthsAndUpperCase) {
    EXPECT_EQ(aes256_enc_str_to_hex_str("")->size(), 114u);
    auto stored = aes256_enc_str_to_hex_str("0123456789").value();
    EXPECT_EQ(stored.size(), 134u);
    std::string upper = stored;
    // Encrypting writes lowercase, but decrypting must take uppercase digits too.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(aes256_dec_hex_str_to_str(upper).value(), "0123456789");
}

// With a fixed key and nonce, GCM-SIV gives the same output for the same input. The random prefix
// is what makes 200 encryptions of one text differ.
TEST_F(EncUtil, EachEncryptionDrawsAFreshAlphanumericPrefix) {
    std::set<std::string> stored;
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        auto hex = aes256_enc_str_to_hex_str("same").value();
        stored.insert(hex);
        // Opens the value directly, because the normal decrypting call would drop the prefix that
        // is to be looked at.
        auto plain = gcm_siv_open(kTestKey, kStoredNonce, unhex(hex)).value();
        std::string text(plain.begin(), plain.end());
        // 40 random characters, the dash and the 4 letters of "same".
        ASSERT_EQ(text.size(), 45u);
        EXPECT_EQ(text.substr(40), "-same");
        for (char c : text.substr(0, 40)) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
            seen.insert(c);
        }
    }
    EXPECT_EQ(stored.size(), 200u);
    EXPECT_EQ(seen.size(), 62u);  // 8000 draws miss one of 62 characters almost never
}

TEST_F(EncUtil, DecryptingRefusesBadStoredValues) {
    const std::string hex_error = "failed to hex_str_to_bytes in aes256_dec_hex_str_to_str";
    const std::string cipher_error = "failed to cipher.decrypt Error";
    // A well-formed value sealed under another key; it must fail in the cipher, not in the hex
    // step.
    auto foreign_key = gcm_siv_seal("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", kStoredNonce,
                                    bytes_of(std::string(40, 'a') + "-x"))
                           .value();
    std::array<uint8_t, kNonceSize> other_nonce{};
    auto foreign_nonce =
        gcm_siv_seal(kTestKey, other_nonce, bytes_of(std::string(40, 'a') + "-x")).value();
    struct Case {
        std::string stored;
        std::string error;
    };
    // Valid hex that is too short fails in the cipher: 30 digits are 15 bytes, one less than the
    // tag. Odd lengths and characters that aren't digits fail earlier, in the hex step. The last
    // literal is split because "\x91a" would otherwise be read as one escape.
    const Case cases[] = {
        {"", cipher_error},
        {"00", cipher_error},
        {std::string(30, 'a'), cipher_error},
        {hex_of(foreign_key), cipher_error},
        {hex_of(foreign_nonce), cipher_error},
        {"abc", hex_error},
        {std::string(113, '0'), hex_error},
        {"00 0", hex_error},
        {"0g", hex_error},
        {"G0", hex_error},
        {"\xc3\xa9", hex_error},
        {"00\xe3\x83\x91"
         "a",
         hex_error},  // even length, a character split across pairs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto r = aes256_dec_hex_str_to_str(c.stored);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        // A hex failure keeps its cause: the chain holds the outer message and the one below it.
        if (c.error == hex_error) {
            EXPECT_EQ(r.error().chain().size(), 2u);
        }
    }
}

TEST_F(EncUtil, EveryChangedDigitIsDetected) {
    const std::string stored = aes256_enc_str_to_hex_str("0123456789").value();
    for (size_t i = 0; i < stored.size(); ++i) {
        std::string changed = stored;
        // The replacement differs from the old digit and is itself a valid digit, so the hex step
        // passes and the tag check has to find the change. The loop covers the prefix, the text
        // and the tag alike.
        changed[i] = stored[i] == '7' ? '8' : '7';
        auto r = aes256_dec_hex_str_to_str(changed);
        ASSERT_FALSE(r.ok()) << "digit " << i;
        EXPECT_EQ(r.error().message(), "failed to cipher.decrypt Error");
    }
}

// Plaintexts are sealed by hand here because the normal call couldn't produce such malformed ones.
// In the last case 39 letters and one two-byte character make 40 characters but 41 bytes; dropping
// 41 bytes would leave "-tail" instead of "tail".
TEST_F(EncUtil, DecryptedPlaintextMustBeUtf8AndShortOnesGiveNothing) {
    auto seal = [](std::string_view plain) {
        return hex_of(gcm_siv_seal(kTestKey, kStoredNonce, bytes_of(plain)).value());
    };
    // The byte 0xFF occurs nowhere in valid UTF-8. The cipher accepts the value, so the error
    // comes from the later text conversion.
    auto bad = aes256_dec_hex_str_to_str(seal(std::string(40, 'a') + "-\xff"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "failed to String::from_utf8");
    EXPECT_EQ(bad.error().chain().size(), 2u);

    EXPECT_EQ(aes256_dec_hex_str_to_str(seal("")).value(), "");
    // 41 characters are just the prefix and the place of the dash, so nothing is left.
    EXPECT_EQ(aes256_dec_hex_str_to_str(seal(std::string(41, 'a'))).value(), "");
    // The prefix is counted in characters, not bytes.
    EXPECT_EQ(aes256_dec_hex_str_to_str(seal(std::string(39, 'a') + "\xc3\xa9-tail")).value(),
              "tail");
}

TEST_F(EncUtil, KeyOfWrongLengthIsRefused) {
    // The cache folder is a temporary one, so that the last line of the test can tell whether a
    // key file was written.
    tw::test::TempDir cache;
    ScopedVar cache_var("TW_APP_CACHE_DIR");
    env::set("TW_APP_CACHE_DIR", cache.str());
    // Lengths 31 and 33 lie on either side of the required 32.
    for (std::string key :
         {std::string(), std::string("short"), std::string(31, 'k'), std::string(33, 'k')}) {
        SCOPED_TRACE(key);
        env::set(kKeyVariable, key);
        auto enc = aes256_enc_str_to_hex_str("x");
        ASSERT_FALSE(enc.ok());
        EXPECT_NE(enc.error().message().find("TWINSCOPE_ENC_KEY must be exactly 32 bytes"),
                  std::string::npos)
            << enc.error().message();
        EXPECT_FALSE(aes256_dec_hex_str_to_str(std::string(114, '0')).ok());
    }
    // A key that is set but wrong is reported, not replaced by a generated one.
    EXPECT_FALSE(std::filesystem::exists(cache / ".env"));
}

// Starts without a key in the environment and points the cache at a temporary folder, so the first
// use has to find or draw a key there.
class GeneratedKey : public ::testing::Test {
  protected:
    void SetUp() override {
        env::unset(kKeyVariable);
        // A subfolder that the fixture itself doesn't create, so writing the key must cope with
        // its absence.
        env::set("TW_APP_CACHE_DIR", (cache_ / "cache").string());
    }
    // Returns whole lines, so a test can count them: a second key written by mistake would show up
    // as a second line.
    std::vector<std::string> key_lines() {
        std::vector<std::string> lines;
        std::istringstream in(tw::test::read_file(cache_ / "cache" / ".env"));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("TWINSCOPE_ENC_KEY=")) lines.push_back(line);
        return lines;
    }
    ScopedVar key_{kKeyVariable};
    ScopedVar cache_var_{"TW_APP_CACHE_DIR"};
    tw::test::TempDir cache_;
};

TEST_F(GeneratedKey, AbsentKeyIsDrawnOnceKeptInTheCacheEnvAndReused) {
    auto stored = aes256_enc_str_to_hex_str("pw").value();
    auto lines = key_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string key = lines[0].substr(std::string("TWINSCOPE_ENC_KEY=").size());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), ::isalnum));
    // The new key is also put into the environment, where later calls in this process find it.
    EXPECT_EQ(env::get(kKeyVariable), key);
    struct stat st {};
    ASSERT_EQ(::stat((cache_ / "cache" / ".env").c_str(), &st), 0);
    // The file holds the key, so its owner alone may read and write it. The mask drops the file
    // type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A later process that has not loaded the file finds the same key there.
    env::unset(kKeyVariable);
    EXPECT_EQ(aes256_dec_hex_str_to_str(stored).value(), "pw");
    EXPECT_EQ(key_lines().size(), 1u);
    EXPECT_EQ(env::get(kKeyVariable), key);
}

// The existing text lacks a final newline. One must be added first, or the key would become part
// of the line "B=2".
TEST_F(GeneratedKey, AppendsToAnExistingEnvWithoutRewritingIt) {
    tw::test::write_file(cache_ / "cache" / ".env", "A=1\n# note\nB=2");
    ASSERT_TRUE(aes256_enc_str_to_hex_str("pw").ok());
    std::string text = tw::test::read_file(cache_ / "cache" / ".env");
    EXPECT_TRUE(text.starts_with("A=1\n# note\nB=2\nTWINSCOPE_ENC_KEY=")) << text;
    // The exact length proves that nothing but the newline, the key line with its 32 characters
    // and a closing newline was added.
    EXPECT_EQ(text.size(), std::string("A=1\n# note\nB=2\nTWINSCOPE_ENC_KEY=\n").size() + 32);
}

// Eight threads race to draw the first key. The vector has its full size beforehand, so each
// thread writes its own element and nothing is reallocated.
TEST_F(GeneratedKey, ConcurrentFirstUsesShareOneKey) {
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stored.size(); ++i)
        threads.emplace_back([&, i] { stored[i] = aes256_enc_str_to_hex_str("t").value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(key_lines().size(), 1u);
    // Decrypts with the one key that was kept; a value sealed by a thread with a key of its own
    // would fail here.
    for (const auto& s : stored) EXPECT_EQ(aes256_dec_hex_str_to_str(s).value(), "t");
}

TEST_F(GeneratedKey, NoCacheDirectoryIsAClearError) {
    // These two are saved here because the fixture restores just the key and the cache variable.
    // With the three folder variables unset there is nowhere to keep a key.
    ScopedVar home("HOME"), xdg("XDG_CACHE_HOME");
    env::unset("TW_APP_CACHE_DIR");
    env::unset("HOME");
    env::unset("XDG_CACHE_HOME");
    auto r = aes256_enc_str_to_hex_str("pw");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("no application cache directory"), std::string::npos);
    // A key that couldn't be stored must not stay in the environment either, as values sealed with
    // it would be unreadable in a later process.
    EXPECT_FALSE(env::get(kKeyVariable));
}

}  // namespace
}  // namespace tw::enc_util
