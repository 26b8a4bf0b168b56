#include "lib.h"

#include <cstdlib>

namespace kavra_editor_desktop_lib {

void run() { std::exit(0); }

}  // namespace kavra_editor_desktop_lib
