// The operating system's error text as every module reports it.
#pragma once

#include <string>
#include <system_error>

namespace tw {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
inline std::string os_error_text(const std::error_code& ec) {
    return os_error_text(ec.value());
}

}  // namespace tw
