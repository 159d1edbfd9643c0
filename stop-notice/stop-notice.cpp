// thermel-stop-notice: tells the configured chats when the service ends unasked, once an outage.
//
//   thermel-stop-notice [DEVICE]   after a run (ExecStopPost=, or the unit that OnFailure= starts)
//   thermel-stop-notice --start    before a run (ExecStartPre=)
//
// It reads how the run ended from the environment systemd gives it: SERVICE_RESULT, EXIT_CODE
// and EXIT_STATUS after a run, MONITOR_SERVICE_RESULT, MONITOR_EXIT_CODE and MONITOR_EXIT_STATUS
// in the unit that OnFailure= starts. A stop that systemd made while DEVICE (the station's
// device link) is still there was asked for and sends nothing; without DEVICE it is taken as
// the station gone. Status 3 (the station could not be opened) with DEVICE there but not to be
// read and written by this user, the service's, is a station without the udev rule's
// permissions. The notice goes through thermel's notification script with thermel's
// settings, from the thermel.ini beside this program: title "THERMEL", text " gestoppt auf
// HOST: REASON".
//
// The state lives in $STATE_DIRECTORY: "started", whose time is the last run's start, and
// "notified", there while the current outage has had its notice. An outage ends with a run that
// lasted steady_run; until then a restart loop or a station that comes and goes sends nothing
// more. --start also keeps starts a minute apart, so that a station plugged in and out again
// sends one start-up message a minute at most. A state file or directory that cannot be read,
// written or removed is said in one line on standard error, with status 1; an end not asked
// for is then told, as if its outage had not been.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "command-line.h"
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
    const bool signalled = code == "killed" || code == "dumped";
    const std::string signal = signalled ? " (Signal " + status + ")" : "";
    if (result == "start-limit-hit")
        return "zu viele Neustarts, erst wieder nach dem Einstecken der Station";
    // A stop that did not end within TimeoutStopSec=, finished by systemd with SIGKILL: asked
    // for or not, the hang is news, whether the station is there or not.
    if (result == "timeout")
        return "hing beim Beenden und wurde abgebrochen" + signal;
    // Only with a WatchdogSec= added to the unit.
    if (result == "watchdog")
        return "hing und wurde vom Watchdog abgebrochen" + signal;
    if (code == "exited") {
        if (status == "1")
            return "thermel.ini nicht lesbar";
        if (status == "2")
            return "USB nicht verf\u00fcgbar";
        // The station's link there, but its node not to be read and written (as libusb opens
        // it) by this user, the service's: thermel found the station but could not use it.
        if (status == "3" && device != nullptr && access(device, R_OK | W_OK) != 0 && errno == EACCES)
            return "Station eingesteckt, aber kein Zugriff darauf (udev-Regel, Gruppe thermel)";
        if (status == "3")
            return "Station nicht gefunden";
        return "beendet mit Status " + status;
    }
    if (signalled) {
        // systemd stops the service with SIGTERM: by hand, at shutdown, or because the station's
        // device went away, which takes its link with it.
        if (result == "success" && status == "TERM") {
            struct stat info {};
            if (device != nullptr && stat(device, &info) == 0)
                return "";
            return "Station abgezogen";
        }
        return "abgest\u00fcrzt" + signal;
    }
    return "beendet (" + (result.empty() ? std::string("unbekannt") : result) + ")";
}

static void say(const std::string &path, const char *error)
{
    std::fprintf(stderr, "%s: %s: %s\n", me, path.c_str(), error);
}

// Whether the state directory can hold the state: there, a directory, searchable and
// writable; false after saying why not.
static bool usable(const std::string &state)
{
    struct stat info {};
    if (stat(state.c_str(), &info) != 0) {
        say(state, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        say(state, std::strerror(ENOTDIR));
        return false;
    }
    if (faccessat(AT_FDCWD, state.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        say(state, std::strerror(errno));
        return false;
    }
    return true;
}

// A state file as read: there (with its time), not there, or broken (said): one that cannot
// be looked at or is not a regular file.
struct StateFile {
    bool present = false;
    bool broken = false;
    timespec time{};
};

static StateFile read_state(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        say(path, std::strerror(errno));
        return {.broken = true};
    }
    if (!S_ISREG(info.st_mode)) {
        say(path, S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return {.broken = true};
    }
    return {.present = true, .time = info.st_mtim};
}

// Creates path, or sets its time to now; false after saying why it could not.
static bool touch(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || futimens(fd, nullptr) != 0) {
        say(path, std::strerror(errno));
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

// 0, or 1 when "started" could not be read or written (said).
static int note_start(const std::string &state)
{
    if (state.empty())
        return 0;
    if (!usable(state))
        return 1;
    const std::string path = state + "/started";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const StateFile started = read_state(path);
    if (started.broken)
        return 1;
    if (started.present) {
        const double since = seconds_of(now) - seconds_of(started.time);
        if (since >= 0 && since < start_spacing) {
            const double wait = start_spacing - since;
            timespec rest{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
            while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
            }
        }
    }
    return touch(path) ? 0 : 1;
}

// 0, or 1 when thermel.ini could not be read or the state could not be trusted (said). A state
// that cannot be read, written or removed tells rather than keeps quiet: a notice too many is
// better than an outage nobody hears of.
static int notify_stop(const std::string &state, const char *device, const char *program_path)
{
    // In the unit that OnFailure= starts, the run has been judged already: only the result is new.
    const bool monitor = std::getenv("MONITOR_SERVICE_RESULT") != nullptr;
    const std::string prefix = monitor ? "MONITOR_" : "";
    const std::string why = reason(environment((prefix + "SERVICE_RESULT").c_str()),
                                   environment((prefix + "EXIT_CODE").c_str()),
                                   environment((prefix + "EXIT_STATUS").c_str()), device);

    const std::string notified = state + "/notified";
    bool trusted = true;                 // the state read and written as it should be
    bool keep = !state.empty();          // notified may be written after the notice
    bool told = false;                   // the current outage has had its notice
    if (!state.empty() && !usable(state)) {
        trusted = keep = false;
    } else if (!state.empty()) {
        bool over = why.empty();  // the last outage, if any, is over
        if (!over && !monitor) {
            const StateFile started = read_state(state + "/started");
            trusted = !started.broken;
            over = started.broken || (started.present && std::time(nullptr) - started.time.tv_sec >= steady_run);
        }
        const StateFile notice = read_state(notified);
        told = notice.present;
        if (notice.broken) {
            trusted = keep = false;
        } else if (over && told) {
            told = false;
            if (unlink(notified.c_str()) != 0 && errno != ENOENT) {
                say(notified, std::strerror(errno));
                trusted = keep = false;
            }
        }
    }
    if (why.empty() || told)
        return trusted ? 0 : 1;

    if (load_settings(program_path) != 0)
        return 1;
    char host[256] = "?";
    if (gethostname(host, sizeof host - 1) != 0)
        std::snprintf(host, sizeof host, "?");
    bot_chat("THERMEL", std::string(" gestoppt auf ") + host + ": " + why);
    if (keep && !touch(notified))
        trusted = false;
    return trusted ? 0 : 1;
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "[DEVICE] | --start",
    .about = "Tells the chats of the thermel.ini beside it, once an outage, that\n"
             "thermel.service ended without being asked to, and why: run by the service after\n"
             "thermel ends, and by thermel-stop-notice.service when its restarts stop. A stop\n"
             "while DEVICE (the station's device link) is there was asked for.\n",
    .options_help = "  --start            note a run's start, at least a minute after the last\n",
    .page = "thermel-stop-notice(8)",
    .options = {{"start", no_argument, nullptr, 's'}},
    .short_options = "",
    .most_operands = 1,
};

int main(int argc, char **argv)
{
    bool start = false;
    std::vector<std::string> device;
    if (const int status = read_command_line(argc, argv, command_line, [&](int, const char *) { start = true; }, device);
        status >= 0)
        return status;
    if (start && !device.empty())
        return usage_error(command_line);
    const std::string state = environment("STATE_DIRECTORY");
    if (start)
        return note_start(state);
    return notify_stop(state, device.empty() ? nullptr : device[0].c_str(), argv[0]);
}
