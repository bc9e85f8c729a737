// SIGTERM and SIGINT turned into bytes on a pipe, so that a process ends
// from its own loop (its sockets removed, its stop work run) rather than
// inside a signal handler, which may safely do little more than write.
#pragma once

namespace tr::runtime {

// Installs the handlers for SIGTERM and SIGINT and answers the pipe's read
// end, where each signal arrives as a byte holding its number; -1 when the
// pipe or a handler cannot be set up. `nonBlocking` for a reader polled by
// an event loop. Once per process.
int installTerminationPipe(bool nonBlocking = false);

}  // namespace tr::runtime
