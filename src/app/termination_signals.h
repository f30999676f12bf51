#pragma once

namespace orbisend::app {

// A descriptor that becomes readable when SIGTERM or SIGINT arrives (a session logging out, a service
// manager stopping the program, Ctrl+C). The handlers are installed on the first call; later calls return
// the same descriptor, or -1 when it could not be made. The program's loop watches it and quits.
int TerminationSignalFd();

// Reads what the signals wrote, so the descriptor is quiet until the next one.
void DrainTerminationSignals();

} // namespace orbisend::app
