#include "util/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/path_util.h"
#include "util/posix_file.h"
#include "util/text_util.h"

namespace tw {
namespace {

// "Version made by": Unix (3), so that readers apply the mode; format 2.0.
constexpr uLong kMadeByUnix20 = (3u << 8) | 20u;
// General purpose flag bit 11: the name is UTF-8.
constexpr uLong kUtf8NameFlag = 1u << 11;
constexpr unsigned kRegularFile = 0100000;
// minizip writes at most this much per call.
constexpr size_t kMaxChunk = 1u << 30;

// errno is read right after the failing call, before anything can change it.
std::string zip_error_text(int code, int saved_errno) {
    switch (code) {
        case ZIP_ERRNO:
            return os_error_text(saved_errno);
        case ZIP_PARAMERROR:
            return "invalid parameter given to the zip writer";
        case ZIP_BADZIPFILE:
            return "the zip archive is damaged";
        case ZIP_INTERNALERROR:
            return "internal error of the zip writer";
        default:
            return fmt::format("the zip writer failed with code {}", code);
    }
}

Status check(int code) {
    int saved_errno = errno;
    if (code == ZIP_OK) return {};
    return Error(zip_error_text(code, saved_errno));
}

tm_zip utc_calendar(TimePoint t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    tm_zip z{};
    z.tm_sec = static_cast<uInt>(tm.tm_sec);
    z.tm_min = static_cast<uInt>(tm.tm_min);
    z.tm_hour = static_cast<uInt>(tm.tm_hour);
    z.tm_mday = static_cast<uInt>(tm.tm_mday);
    z.tm_mon = static_cast<uInt>(tm.tm_mon);
    z.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    return z;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

struct ZipWriter::State {
    zipFile zip = nullptr;
    bool entry_open = false;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() {
    if (state_) (void)close();
}

Result<ZipWriter> ZipWriter::create(const std::string& path) {
    TW_ASSIGN_OR_RETURN(auto file, path_from_text(path));
    // The archive goes to a regular file opened the one safe way (a FIFO or a device there would
    // hold the writer); minizip then writes through that descriptor instead of opening the path.
    TW_ASSIGN_OR_RETURN(UniqueFd fd, open_for_writing(file));
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.opaque = &fd;  // read only by the open below, within this call
    io.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf {
        UniqueFd& owned = *static_cast<UniqueFd*>(opaque);
        FILE* stream = ::fdopen(owned.get(), "wb");
        if (stream) owned.release();  // the stream closes it now
        return stream;
    };
    errno = 0;
    zipFile zip = zipOpen2_64(file.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip) return Error(os_error_text(errno != 0 ? errno : EIO));
    auto state = std::make_unique<State>();
    state->zip = zip;
    return ZipWriter(std::move(state));
}

Status ZipWriter::begin_entry(const std::string& name, const ZipEntryOptions& options) {
    if (!state_ || !state_->zip) return Error("the zip archive is closed");
    if (state_->entry_open) {
        state_->entry_open = false;
        TW_TRY(check(zipCloseFileInZip(state_->zip)));
    }
    zip_fileinfo info{};
    info.tmz_date = utc_calendar(options.modified);
    info.external_fa = static_cast<uLong>(kRegularFile | (options.unix_mode & 07777)) << 16;
    uLong flags = !is_ascii(name) && is_valid_utf8(name) ? kUtf8NameFlag : 0;
    TW_TRY(check(zipOpenNewFileInZip4_64(state_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                         nullptr, /*method=*/0, /*level=*/0, /*raw=*/0, -MAX_WBITS,
                                         DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                         /*password=*/nullptr, 0, kMadeByUnix20, flags,
                                         /*zip64=*/0)));
    state_->entry_open = true;
    return {};
}

Status ZipWriter::write(std::string_view bytes) {
    if (!state_ || !state_->entry_open) return Error("no zip entry is open");
    while (!bytes.empty()) {
        size_t n = std::min(bytes.size(), kMaxChunk);
        TW_TRY(check(zipWriteInFileInZip(state_->zip, bytes.data(), static_cast<unsigned>(n))));
        bytes.remove_prefix(n);
    }
    return {};
}

Status ZipWriter::close() {
    if (!state_ || !state_->zip) return {};
    Status first;
    if (state_->entry_open) {
        state_->entry_open = false;
        first = check(zipCloseFileInZip(state_->zip));
    }
    Status closed = check(zipClose(state_->zip, nullptr));
    state_->zip = nullptr;
    if (!first.ok()) return first;
    return closed;
}

}  // namespace tw
