#include "shell/gtk/give_back_memory.h"

#include <cstdlib>  // which C library this is (__GLIBC__)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace shell::gtk {

void give_back_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace shell::gtk
