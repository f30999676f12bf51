/*
 * Turns SIGTERM and SIGINT into bytes on a socket pair, so a loop can react to them as ordinary
 * input. The first successful call installs the handlers; later calls return the same descriptor.
 */
#include "app/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace orbisend::app {
namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte to the loop.
void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int TerminationSignalFd()
{
    if (signalPipe[0] >= 0) {
        return signalPipe[0];
    }
    // Non-blocking on both ends: a full buffer cannot hang the handler, and draining stops once
    // the socket is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return -1;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return signalPipe[0];
}

void DrainTerminationSignals()
{
    char buffer[16];
    while (signalPipe[0] >= 0 && ::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

} // namespace orbisend::app
