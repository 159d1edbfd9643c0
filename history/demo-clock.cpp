// Preloaded by scripts/demo's day of history: the calendar time of a program run beside the
// emulator starts at $THERMEL_EPOCH (seconds since the epoch) and moves on by each second the
// program sleeps, so that a day of polls passes in seconds and bears a day's timestamps. It
// must come before the emulator's clock in LD_PRELOAD, whose sleep() it hands on to.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

static time_t slept = 0;

static time_t epoch()
{
    static const time_t start = [] {
        const char *value = std::getenv("THERMEL_EPOCH");
        return value != nullptr ? static_cast<time_t>(std::strtoll(value, nullptr, 10)) : 0;
    }();
    return start;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    using Sleep = unsigned int (*)(unsigned int);
    static const auto next = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "sleep"));
    slept += seconds;
    return next(seconds);
}

extern "C" time_t time(time_t *result)
{
    const time_t now = epoch() + slept;
    if (result != nullptr)
        *result = now;
    return now;
}

extern "C" int clock_gettime(clockid_t clock, timespec *now)
{
    using Get = int (*)(clockid_t, timespec *);
    static const auto next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)
        return next(clock, now);
    now->tv_sec = epoch() + slept;
    now->tv_nsec = 0;
    return 0;
}

extern "C" int gettimeofday(timeval *now, void *)
{
    now->tv_sec = epoch() + slept;
    now->tv_usec = 0;
    return 0;
}
