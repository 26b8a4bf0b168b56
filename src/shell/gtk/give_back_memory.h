// Handing the pages of large buffers just freed back to the system, for the stores that hold
// the page's large data for a while: the loopback answers and the text parts.
//
//   if (parts.expire()) give_back_memory();
#pragma once

namespace shell::gtk {

// glibc gives back by itself only blocks it mapped alone and the top of its heap, and once a
// large block is freed it maps alone only blocks at least that large (up to 32 MiB): buffers
// freed below others would stay resident.
void give_back_memory();

}  // namespace shell::gtk
