#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/setup.h"

namespace {

// A launcher may start the program with standard descriptors closed. The first files the
// program opens would then take their numbers, and what it writes to "standard output" would
// land in them (a quit-signal pipe read a record as a quit). Each closed one is put on
// /dev/null before anything else is opened.
void fill_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is `fd` itself: those below it are open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    fill_closed_standard_descriptors();
    return tw::main_entry(std::vector<std::string>(argv, argv + argc));
}
