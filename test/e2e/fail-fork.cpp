// Preloaded into thermel by the fault tests: every fork() fails as at a process limit.
#include <unistd.h>

#include <cerrno>

extern "C" pid_t fork()
{
    errno = EAGAIN;
    return -1;
}
