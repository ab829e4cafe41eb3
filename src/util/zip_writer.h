// Writing a zip archive one entry after another, over minizip: stored (uncompressed) entries
// with a Unix mode and a fixed modification time. What has been written stays readable when a
// later step fails: closing early still writes the central directory of the entries so far.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time_util.h"

namespace tw {

struct ZipEntryOptions {
    unsigned unix_mode = 0644;  // permission bits of a regular file
    TimePoint modified;         // written as its UTC calendar time, to the DOS format's 2 s
};

class ZipWriter {
  public:
    // Creates (or empties) the file. Errors are the system's text.
    static Result<ZipWriter> create(const std::string& path);
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    // Closes what is open, as close() does, if close() was not called.
    ~ZipWriter();

    // Ends the entry in progress, if any, and begins a new one.
    Status begin_entry(const std::string& name, const ZipEntryOptions& options);
    // Appends to the entry in progress.
    Status write(std::string_view bytes);
    // Ends the entry in progress, writes the central directory and closes the file. The first
    // failure is reported; the file is closed in any case.
    Status close();

  private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tw
