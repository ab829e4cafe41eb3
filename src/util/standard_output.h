// The program's standard output and standard error, each written by a thread of its own: a
// reader who reads slowly or stops (a pipe nobody reads, a terminal on hold) must stop neither
// the code that writes nor the locks, the event loop or the quit it holds. Texts for a pipe, a
// socket or a terminal are queued and the caller goes on at once: up to 16 MiB while the reader
// has taken something within the last 2 s, so a reader that reads gets every text whatever its
// size, and up to 1 MiB once it has taken nothing for 2 s. Texts past the bound are left out
// whole, counted, and a note of how many comes before the next text that is written. A regular
// file takes everything, each text before the call returns. An output whose open file is
// non-blocking (as some parents hand theirs down) is written the same way: no room yet means
// waiting for room, as a blocking write waits.
#pragma once

#include <string>
#include <string_view>

namespace tw::standard_output {

// Writes `text`, its line feeds included. Returns once the text is queued, or left out past the
// bound (written, to a regular file).
void write(std::string text);

// Waits until what is queued on both streams is written, 2 s at most for each and not at all for
// a reader that is stuck, after telling how often each reported failure happened again. For the
// end of the process.
void flush();

}  // namespace tw::standard_output

namespace tw::standard_error {

// As standard_output::write, to standard error.
void write(std::string text);

// Tells "<kind> <reason>" on standard error the first time a failure of `kind` happens; later
// ones are only counted, and their number is told at the end (standard_output::flush). A
// failing output reports one line, not one per record.
void report_failure(std::string_view kind, const std::string& reason);

}  // namespace tw::standard_error
