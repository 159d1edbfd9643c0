// thermel-stop-notice: tells the configured chats when the service ends unasked, once an outage.
//
//   thermel-stop-notice [DEVICE]   after a run (ExecStopPost=, or the unit that OnFailure= starts)
//   thermel-stop-notice --start    before a run (ExecStartPre=)
//
// It reads how the run ended from the environment systemd gives it: SERVICE_RESULT, EXIT_CODE
// and EXIT_STATUS after a run, MONITOR_SERVICE_RESULT, MONITOR_EXIT_CODE and MONITOR_EXIT_STATUS
// in the unit that OnFailure= starts. A stop that systemd made while DEVICE (the station's
// device link) is still there was asked for and sends nothing; without DEVICE it is taken as
// the station gone. The notice goes through thermel's notification script with thermel's
// settings, from the thermel.ini beside this program: title "THERMEL", text " gestoppt auf
// HOST: REASON".
//
// The state lives in $STATE_DIRECTORY: "started", whose time is the last run's start, and
// "notified", there while the current outage has had its notice. An outage ends with a run that
// lasted steady_run; until then a restart loop or a station that comes and goes sends nothing
// more. --start also keeps starts a minute apart, so that a station plugged in and out again
// sends one start-up message a minute at most.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "sensor-loop.h"

constexpr time_t steady_run = 600;     // seconds a run must last to end an outage
constexpr time_t start_spacing = 60;  // seconds between two starts at least

static const char *me = "thermel-stop-notice";

static std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Why watching stopped, in the words of the chat's messages; empty for a stop that was asked for.
static std::string reason(const std::string &result, const std::string &code, const std::string &status,
                          const char *device)
{
    if (result == "start-limit-hit")
        return "zu viele Neustarts, erst wieder nach dem Einstecken der Station";
    if (code == "exited") {
        if (status == "1")
            return "thermel.ini nicht lesbar";
        if (status == "2")
            return "USB nicht verf\u00fcgbar";
        if (status == "3")
            return "Station nicht gefunden";
        return "beendet mit Status " + status;
    }
    if (code == "killed" || code == "dumped") {
        // systemd stops the service with SIGTERM: by hand, at shutdown, or because the station's
        // device went away, which takes its link with it.
        if (result == "success" && status == "TERM") {
            struct stat info {};
            if (device != nullptr && stat(device, &info) == 0)
                return "";
            return "Station abgezogen";
        }
        return "abgest\u00fcrzt (Signal " + status + ")";
    }
    return "beendet (" + (result.empty() ? std::string("unbekannt") : result) + ")";
}

// The time of a state file, or 0 when there is none.
static time_t file_time(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

// Creates path, or sets its time to now; false after saying why it could not.
static bool touch(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || futimens(fd, nullptr) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", me, path.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

// A time in seconds since the epoch, to the nanosecond.
static double seconds_of(const timespec &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

static int note_start(const std::string &state)
{
    if (state.empty())
        return 0;
    const std::string started = state + "/started";
    struct stat info {};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (stat(started.c_str(), &info) == 0) {
        const double since = seconds_of(now) - seconds_of(info.st_mtim);
        if (since >= 0 && since < start_spacing) {
            const double wait = start_spacing - since;
            timespec rest{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
            while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
            }
        }
    }
    return touch(started) ? 0 : 1;
}

static int notify_stop(const std::string &state, const char *device, const char *program_path)
{
    // In the unit that OnFailure= starts, the run has been judged already: only the result is new.
    const bool monitor = std::getenv("MONITOR_SERVICE_RESULT") != nullptr;
    const std::string prefix = monitor ? "MONITOR_" : "";
    const std::string why = reason(environment((prefix + "SERVICE_RESULT").c_str()),
                                   environment((prefix + "EXIT_CODE").c_str()),
                                   environment((prefix + "EXIT_STATUS").c_str()), device);

    const std::string notified = state + "/notified";
    if (!state.empty()) {
        const time_t started = file_time(state + "/started");
        if (why.empty() || (!monitor && started != 0 && std::time(nullptr) - started >= steady_run))
            unlink(notified.c_str());  // the last outage, if any, is over
        if (why.empty() || file_time(notified) != 0)
            return 0;
    } else if (why.empty()) {
        return 0;
    }

    if (load_settings(program_path) != 0)
        return 1;
    char host[256] = "?";
    if (gethostname(host, sizeof host - 1) != 0)
        std::snprintf(host, sizeof host, "?");
    bot_chat("THERMEL", std::string(" gestoppt auf ") + host + ": " + why);
    if (!state.empty())
        touch(notified);
    return 0;
}

int main(int argc, char **argv)
{
    const std::string state = environment("STATE_DIRECTORY");
    if (argc == 2 && std::strcmp(argv[1], "--start") == 0)
        return note_start(state);
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s [DEVICE] | --start\n", me);
        return 2;
    }
    return notify_stop(state, argc == 2 ? argv[1] : nullptr, argv[0]);
}
