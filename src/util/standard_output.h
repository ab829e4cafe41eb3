// The program's standard output, written by a thread of its own: a reader who stops reading (a
// pipe nobody reads, a terminal on hold) must not stop the code that writes, least of all the
// event loop. Each text is written whole or left out whole: while the reader is stuck, texts
// queue up to a bound, the rest are counted, and a note of how many were left out comes before
// the next text that is written.
#pragma once

#include <string>

namespace tw::standard_output {

// Writes `text`, its line feeds included. Returns once the text is written, or, while the reader
// is stuck, at once with the text queued or left out.
void write(std::string text);

// Waits until what is queued is written, or until the reader has been stuck for a second. For
// the end of the process.
void flush();

}  // namespace tw::standard_output
