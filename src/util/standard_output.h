// The program's standard output and standard error, each written by a thread of its own: a
// reader who reads slowly or stops (a pipe nobody reads, a terminal on hold) must stop neither
// the code that writes nor the locks and the event loop it holds. Texts for a pipe, a socket or
// a terminal queue up to a bound; past it the caller waits while the reader takes something, so
// a reader that reads gets every text, whatever its size. Only while it takes nothing are the
// texts past the bound left out whole, counted, and a note of how many comes before the next
// text that is written. A regular file takes everything, each text before the call returns, and
// so does standard error while its reader takes something.
#pragma once

#include <string>
#include <string_view>

namespace tw::standard_output {

// Writes `text`, its line feeds included. Returns once the text is queued (written, to a regular
// file); past the bound once the reader has taken enough, or at once with the text left out
// while the reader takes nothing.
void write(std::string text);

// Waits until what is queued on both streams is written, or until a reader has been stuck for a
// second, after telling how often each reported failure happened again. For the end of the
// process.
void flush();

}  // namespace tw::standard_output

namespace tw::standard_error {

// As standard_output::write, to standard error; but while the reader takes something, the text
// is written before the call returns.
void write(std::string text);

// Tells "<kind> <reason>" on standard error the first time a failure of `kind` happens; later
// ones are only counted, and their number is told at the end (standard_output::flush). A
// failing output reports one line, not one per record.
void report_failure(std::string_view kind, const std::string& reason);

}  // namespace tw::standard_error
