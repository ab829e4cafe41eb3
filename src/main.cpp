#include <string>
#include <vector>

#include "lib/setup.h"

int main(int argc, char** argv) {
    return tw::main_entry(std::vector<std::string>(argv, argv + argc));
}
