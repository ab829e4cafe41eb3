// The JIS X 0208 and JIS X 0212 index tables of the Japanese decoders (generated data).
#pragma once

#include <cstdint>

namespace tw::command::analysis {

// Shift_JIS/EUC-JP pointer -> code point, 0 where the pointer has none.
extern const uint16_t kJis0208Index[11280];
extern const uint16_t kJis0212Index[8836];

}  // namespace tw::command::analysis
