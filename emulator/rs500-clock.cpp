// Takes the place of sleep() in programs run by rs500-emulator: the emulator's clock decides
// when a second has passed, so tests and demos need not wait for real ones.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Asks the clock at path to let `seconds` pass; false when it cannot be reached.
static bool clock_sleep(const char *path, unsigned int seconds)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Request: the seconds as a 32-bit number in host order. Reply: one byte once they passed.
    const uint32_t request = seconds;
    char done = 0;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                    write(fd, &request, sizeof request) == sizeof request && read(fd, &done, 1) == 1;
    close(fd);
    return ok;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    const char *path = std::getenv("RS500_CLOCK");
    if (path != nullptr && clock_sleep(path, seconds))
        return 0;
    timespec rest{static_cast<time_t>(seconds), 0};
    while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
    }
    return 0;
}
