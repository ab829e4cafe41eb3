// Whether a character can be shown as it is inside a quoted text or path; the quoted forms write
// every other one as \u{hex}, so that what a reader cannot see, or what splits a line, shows.
#pragma once

namespace tw {

// False for the Unicode general categories Cc (controls, U+0085 among them), Cf (format, such as
// U+200B and U+FEFF), Cs (surrogates), Co (private use), Cn (unassigned and noncharacters),
// Zl, Zp and Zs but the plain space; true for every other code point (letters, marks, digits,
// punctuation, symbols, U+0020).
bool is_printable(char32_t c);

}  // namespace tw
