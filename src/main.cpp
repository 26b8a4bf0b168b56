/*
 * Process entry: all start-up work happens in the library's `run`, which never returns.
 */
#include "lib.h"

int main() { kavra_editor_desktop_lib::run(); }
