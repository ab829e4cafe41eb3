/*
 * Turns bytes whose encoding may be named wrongly into UTF-8 text. decode_text_bytes picks a
 * decoder by name, or has nkf convert the bytes first, and then tries fallbacks until one reads
 * without errors. Each try looks for a byte-order mark and goes through decode_with to a
 * byte-level decoder, which writes its code points through Output. Malformed input does not stop a
 * decoder: it leaves U+FFFD in the text and sets a flag, and that flag is what drives the
 * fallback.
 */
#include "command/analysis/text_decode.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "command/analysis/jis_index.h"
#include "command/analysis/nkf.h"
#include "util/log.h"

namespace tw::command::analysis {
namespace {

constexpr const char* kTarget = "twinscope::command::analysis";

class Output {
  public:
    // The input size is only a first guess; the text can outgrow it, as a half-width katakana is
    // one byte in Shift_JIS and three in UTF-8.
    explicit Output(size_t expected_size) { s_.reserve(expected_size); }
    void put_ascii(std::string_view run) { s_.append(run); }
    // Encodes one code point as UTF-8: U+3042 takes the three-byte branch and becomes E3 81 82.
    // Surrogates and values above U+10FFFF are not checked for, so the decoders have to keep them
    // out.
    void put(uint32_t cp) {
        if (cp < 0x80) {
            s_ += char(cp);
        } else if (cp < 0x800) {
            s_ += char(0xC0 | (cp >> 6));
            s_ += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s_ += char(0xE0 | (cp >> 12));
            s_ += char(0x80 | ((cp >> 6) & 0x3F));
            s_ += char(0x80 | (cp & 0x3F));
        } else {
            s_ += char(0xF0 | (cp >> 18));
            s_ += char(0x80 | ((cp >> 12) & 0x3F));
            s_ += char(0x80 | ((cp >> 6) & 0x3F));
            s_ += char(0x80 | (cp & 0x3F));
        }
    }
    void error() {
        put(0xFFFD);
        had_errors_ = true;
    }
    // Moves the text out, so it can be called only on an Output that is being given up.
    Decoded finish() && { return {std::move(s_), had_errors_}; }

  private:
    std::string s_;
    bool had_errors_ = false;
};

bool in(uint8_t b, uint8_t lo, uint8_t hi) {
    return b >= lo && b <= hi;
}

// Length of the run of ASCII bytes at the start of `bytes`.
size_t ascii_prefix(std::string_view bytes) {
    size_t i = 0;
    // Tests eight bytes at once by their top bits, which works in either byte order; memcpy avoids
    // a misaligned read. The byte loop below then finds the exact end and handles a tail shorter
    // than eight.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < bytes.size() && uint8_t(bytes[i]) < 0x80) ++i;
    return i;
}

Decoded decode_utf8(std::string_view in_bytes) {
    Output out(in_bytes.size());
    uint32_t cp = 0;
    // needed is the number of continuation bytes the current lead calls for, zero between
    // sequences; seen counts those already read.
    int needed = 0, seen = 0;
    // The range allowed for the next continuation byte. Some leads narrow it for the byte right
    // after them, and it is widened again once that byte is accepted.
    uint8_t lower = 0x80, upper = 0xBF;
    for (size_t i = 0; i < in_bytes.size();) {
        const uint8_t b = uint8_t(in_bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                const size_t run = ascii_prefix(in_bytes.substr(i));
                out.put_ascii(in_bytes.substr(i, run));
                i += run;
                continue;
            }
            ++i;
            // C0 and C1 are left out because they could only begin overlong forms of ASCII.
            if (in(b, 0xC2, 0xDF)) {
                needed = 1;
                cp = b & 0x1F;
            } else if (in(b, 0xE0, 0xEF)) {
                // After E0 a lower second byte would be an overlong form; after ED a higher one
                // would encode a surrogate.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (in(b, 0xF0, 0xF4)) {
                // After F0 a lower second byte would be overlong; after F4 a higher one would pass
                // U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                out.error();
            }
            continue;
        }
        // The index is not advanced on a mismatch, so E3 41 gives U+FFFD and then "A" instead of
        // losing the letter.
        if (!in(b, lower, upper)) {
            // The byte starts over as a new sequence.
            cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
            out.error();
            continue;
        }
        ++i;
        lower = 0x80, upper = 0xBF;
        // Each byte adds six bits: E3 81 82 goes from 3 to C1 to 3042.
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            out.put(cp);
            cp = 0, needed = 0, seen = 0;
        }
    }
    // Input that stops inside a sequence counts as one error, however many of its bytes were read.
    if (needed != 0) out.error();
    return std::move(out).finish();
}

Decoded decode_shift_jis(std::string_view bytes) {
    Output out(bytes.size());
    uint8_t lead = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (lead != 0) {
            const uint8_t l = lead;
            lead = 0;
            // Trail bytes skip 7F, so those above it subtract one more: 7E gives 62 and 80 gives
            // 63.
            const int offset = b < 0x7F ? 0x40 : 0x41;
            // Lead bytes skip A0 to DF; the second offset closes that gap, so 9F gives 30 and E0
            // gives 31.
            const int lead_offset = l < 0xA0 ? 0x81 : 0xC1;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
                // Each lead covers 188 trail positions: 82 A0 gives 1 * 188 + 160 - 65 = 283.
                const int pointer = (l - lead_offset) * 188 + b - offset;
                if (pointer >= 8836 && pointer <= 10715) {
                    // Computed without the table: F0 40 has pointer 8836 and becomes U+E000, and
                    // pointer 10715 becomes U+E757.
                    out.put(0xE000 - 8836 + pointer);  // user-defined area
                    continue;
                }
                // The pointer can reach 11279, for FC FC, so the table must extend that far. A
                // zero entry means no character.
                if (uint16_t cp = kJis0208Index[pointer]; cp != 0) {
                    out.put(cp);
                    continue;
                }
            }
            if (b < 0x80) --i;  // an ASCII trail byte is read again on its own
            out.error();
        } else if (b <= 0x80) {
            // Takes in 80 as well, which becomes U+0080.
            out.put(b);
        } else if (in(b, 0xA1, 0xDF)) {
            // Half-width katakana are single bytes: A1 to DF map to U+FF61 to U+FF9F.
            out.put(0xFF61 - 0xA1 + b);
        } else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
            lead = b;
        } else {
            out.error();
        }
    }
    if (lead != 0) out.error();
    return std::move(out).finish();
}

Decoded decode_euc_jp(std::string_view bytes) {
    Output out(bytes.size());
    uint8_t lead = 0;
    bool jis0212 = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            lead = 0;
            out.put(0xFF61 - 0xA1 + b);
        } else if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            // The three-byte form: 8F is dropped, the flag remembers which table to use, and this
            // byte becomes the lead of the final pair. This test has to precede the general lead
            // branch, which would end the sequence here.
            jis0212 = true;
            lead = b;
        } else if (lead != 0) {
            const uint8_t l = lead;
            lead = 0;
            uint16_t cp = 0;
            // Also turns away a lead of 8E or 8F followed by an unsuitable byte; cp then stays
            // zero and counts as an error.
            if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
                // A grid of 94 by 94: A4 A2 gives 3 * 94 + 1 = 283, and the largest pointer is
                // 8835.
                const int pointer = (l - 0xA1) * 94 + b - 0xA1;
                cp = jis0212 ? kJis0212Index[pointer] : kJis0208Index[pointer];
            }
            // Cleared on success and failure alike, or the next two-byte pair would be looked up
            // in the wrong table.
            jis0212 = false;
            if (cp != 0) {
                out.put(cp);
                continue;
            }
            // An ASCII byte after a bad lead is read again, so a line break or quote survives the
            // error.
            if (b < 0x80) --i;
            out.error();
        } else if (b < 0x80) {
            out.put(b);
        } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
            lead = b;
        } else {
            out.error();
        }
    }
    if (lead != 0) out.error();
    return std::move(out).finish();
}

Decoded decode_utf16(std::string_view bytes, bool big_endian) {
    Output out(bytes.size());
    std::optional<uint16_t> lead_surrogate;
    size_t i = 0;
    // Written as i + 1 because size() - 1 would wrap around on empty input.
    for (; i + 1 < bytes.size(); i += 2) {
        const uint8_t b0 = uint8_t(bytes[i]), b1 = uint8_t(bytes[i + 1]);
        const uint16_t cu = big_endian ? uint16_t(b0 << 8 | b1) : uint16_t(b1 << 8 | b0);
        if (lead_surrogate) {
            const uint16_t ls = *lead_surrogate;
            lead_surrogate.reset();
            if (cu >= 0xDC00 && cu <= 0xDFFF) {
                // Each surrogate supplies ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 in
                // hex.
                out.put(0x10000 + ((ls - 0xD800) << 10) + (cu - 0xDC00));
                continue;
            }
            // Cannot go below zero, as the lead took up an earlier unit. The lead is already
            // reset, so the second reading cannot come back here.
            i -= 2;  // the unit is read again on its own
            out.error();
        } else if (cu >= 0xD800 && cu <= 0xDBFF) {
            lead_surrogate = cu;
        } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
            out.error();
        } else {
            out.put(cu);
        }
    }
    // A lone trailing byte or lead surrogate is one error, even both together.
    if (lead_surrogate || i < bytes.size()) out.error();
    return std::move(out).finish();
}

struct Bom {
    std::string_view bytes;
    TextEncoding encoding;
};
// The lengths come from the terminating zero of each literal, so a mark containing a zero byte
// would be cut short in this table.
constexpr std::array<Bom, 3> kBoms{{
    {"\xEF\xBB\xBF", TextEncoding::Utf8},
    {"\xFF\xFE", TextEncoding::Utf16Le},
    {"\xFE\xFF", TextEncoding::Utf16Be},
}};

// The order matters because the first reading without errors wins. UTF-8 is strict and rejects
// most text in other encodings, while UTF-16 accepts nearly any input of even length and so comes
// late.
constexpr std::array<TextEncoding, 5> kFallbacks{TextEncoding::Utf8, TextEncoding::ShiftJis,
                                                 TextEncoding::EucJp, TextEncoding::Utf16Le,
                                                 TextEncoding::Utf16Be};

// A byte-order mark overrides the chosen decoder and is not part of the text.
Decoded decode_honouring_bom(TextEncoding encoding, std::string_view bytes) {
    // This applies to fallbacks too: with a mark present each of them ends in the same decoder, so
    // malformed marked text keeps its first reading.
    for (const Bom& bom : kBoms) {
        if (bytes.substr(0, bom.bytes.size()) == bom.bytes)
            return decode_with(bom.encoding, bytes.substr(bom.bytes.size()));
    }
    return decode_with(encoding, bytes);
}

}  // namespace

Decoded decode_with(TextEncoding encoding, std::string_view bytes) {
    switch (encoding) {
        case TextEncoding::Utf8:
            return decode_utf8(bytes);
        case TextEncoding::ShiftJis:
            return decode_shift_jis(bytes);
        case TextEncoding::EucJp:
            return decode_euc_jp(bytes);
        case TextEncoding::Utf16Le:
            return decode_utf16(bytes, false);
        case TextEncoding::Utf16Be:
            return decode_utf16(bytes, true);
    }
    // Reached only by a value outside the enumerators.
    return decode_utf8(bytes);
}

TextEncoding encoding_for_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, TextEncoding>, 5> kNames{{
        {"utf8", TextEncoding::Utf8},
        {"sjis", TextEncoding::ShiftJis},
        {"eucjp", TextEncoding::EucJp},
        {"utf16le", TextEncoding::Utf16Le},
        {"utf16be", TextEncoding::Utf16Be},
    }};
    for (const auto& [n, e] : kNames)
        if (n == name) return e;
    // "autonkf" ends here as well, which suits the UTF-8 that nkf is asked to produce.
    return TextEncoding::Utf8;
}

std::string decode_text_bytes(std::string_view bytes, std::string_view encoding_name) {
    // Declared outside the branch because bytes may become a view into it and is read until the
    // function returns.
    std::string converted;
    TextEncoding encoding = encoding_for_name(encoding_name);
    if (encoding_name == "autonkf") {
        auto result = convert_to_utf8_with_nkf(bytes);
        if (result.ok()) {
            converted = std::move(result).value();
            bytes = converted;
        } else {
            TW_LOG_ERROR(kTarget, "failed to convert_to_utf8_with_nkf. {}",
                         result.error().long_form());
        }
    }
    Decoded first = decode_honouring_bom(encoding, bytes);
    if (!first.had_errors) return std::move(first.text);
    // For bytes 82 A0 named "utf8", the first reading and the UTF-8 retry both fail, and Shift_JIS
    // then gives U+3042.
    for (TextEncoding fallback : kFallbacks) {
        Decoded d = decode_honouring_bom(fallback, bytes);
        if (!d.had_errors) return std::move(d.text);
    }
    return std::move(first.text);
}

}  // namespace tw::command::analysis
