#include <string>
#include <vector>

#include "lib/setup.h"
#include "shell/process.h"

int main(int argc, char** argv) {
    // Before any file is made: the database, logs and copies are the user's alone.
    tw::shell::process::make_created_files_private();
    return tw::main_entry(std::vector<std::string>(argv, argv + argc));
}
