// Memory that cannot be had ends the program as a run-time error (heap
// overflow), with the exit actions, wherever the allocation was made: in
// the layers' own buffers or inside a standard container.
#ifndef VANTOR_PLATFORM_HEAP_STOP_H_
#define VANTOR_PLATFORM_HEAP_STOP_H_

namespace vantor::platform {

// Installs the new-handler, and sets aside a reserve that it gives back
// first, so that the exit actions (which write back records cached under a
// lock, and release the locks) have memory to run in. A second failure
// while they run ends the process at once with the same status.
void InstallHeapStop();

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_HEAP_STOP_H_
