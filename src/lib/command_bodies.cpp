#include "lib/command_bodies.h"

namespace tw::lib {

// One line per wired command; a later module plugs its body in here.
CommandBodies installed_command_bodies() {
    CommandBodies b;
    return b;
}

}  // namespace tw::lib
