#include <fmt/core.h>

int main(int argc, char** argv) {
    fmt::print("Twinscope {}\n", TWINSCOPE_VERSION);
    return 0;
}
