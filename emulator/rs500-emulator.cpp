// rs500-emulator: runs a program beside an emulated RS500 station that plays a script.
//
//   rs500-emulator [OPTIONS] SCRIPT -- PROGRAM [ARGS...]
//
// The program talks to the station through the real hidapi and libusb, on umockdev's testbed.
// Its sleep() is the emulator's clock. Options:
//   --log FILE         the station's log (see usb-station.h)
//   --time-scale X     each second of the program lasts X real seconds (default 1, 0 for none)
//   --watch-children   each pause first logs "zombies N", the program's children that have
//                      ended and not been reaped, then waits until the running ones have ended
//   --sample           each pause logs "memory RSS fds N": the program's resident set in kB
//                      and its open descriptors
//   --timestamps       log lines start with the milliseconds since the program was started
//   --preload LIB      preload LIB into the program too (repeatable)
//   --other-users      the testbed, the station's node and the clock are open to a program that
//                      runs as another user (by setpriv, say), with the permissions a USB device
//                      has without a package's udev rule: the others may read its node, not write
// Exit status: the program's, or 125 when the emulator itself fails.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "usb-station.h"

namespace {

constexpr int emulator_failure = 125;
pid_t program = 0;
double time_scale = 1.0;
bool watch_children = false;
bool sample = false;

struct Options {
    std::string log, script, preload;
    bool timestamps = false;
    bool other_users = false;
    std::vector<char *> command;
};

int fail(const std::string &message)
{
    std::fprintf(stderr, "rs500-emulator: %s\n", message.c_str());
    return emulator_failure;
}

bool parse_options(int argc, char **argv, Options &options)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string word = argv[i];
        if (word == "--log" && i + 1 < argc)
            options.log = argv[++i];
        else if (word == "--time-scale" && i + 1 < argc)
            time_scale = std::atof(argv[++i]);
        else if (word == "--watch-children")
            watch_children = true;
        else if (word == "--sample")
            sample = true;
        else if (word == "--timestamps")
            options.timestamps = true;
        else if (word == "--other-users")
            options.other_users = true;
        else if (word == "--preload" && i + 1 < argc)
            options.preload += std::string(argv[++i]) + ":";
        else if (options.script.empty() && word.rfind("--", 0) != 0)
            options.script = word;
        else
            return false;
    }
    for (++i; i < argc; ++i)
        options.command.push_back(argv[i]);
    options.command.push_back(nullptr);
    return !options.script.empty() && options.command.size() > 1;
}

std::string own_folder()
{
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string text(path.data(), length > 0 ? static_cast<size_t>(length) : 0);
    return text.substr(0, text.rfind('/'));
}

// The program's children as (ended, running) counts, from /proc: it forks them all from its
// main thread, whose task lists them.
std::pair<int, int> children_of(pid_t parent)
{
    int ended = 0, running = 0;
    const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
    std::ifstream children(task + "/children");
    for (pid_t child; children >> child;) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ...: comm may hold blanks, so read behind the last ')'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size())
            ++(line[close + 2] == 'Z' ? ended : running);
    }
    return {ended, running};
}

// "memory RSS fds N" for a process: its resident set in kB and its open descriptors.
std::string memory_of(pid_t process)
{
    const std::string proc = "/proc/" + std::to_string(process);
    std::ifstream status(proc + "/status");
    std::string line, rss = "?";
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::to_string(std::atol(line.c_str() + 6));
    int fds = 0;
    if (DIR *folder = opendir((proc + "/fd").c_str())) {
        while (dirent *entry = readdir(folder))
            fds += entry->d_name[0] != '.';
        closedir(folder);
    }
    return "memory " + rss + " fds " + std::to_string(fds);
}

void answer_pause(int client)
{
    uint32_t seconds = 0;
    if (read(client, &seconds, sizeof seconds) == sizeof seconds) {
        if (watch_children)
            log_line("zombies " + std::to_string(children_of(program).first));
        if (sample)
            log_line(memory_of(program));
        station_pause(seconds);
        if (time_scale > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds * time_scale));
        for (int wait = 0; watch_children && wait < 5000 && children_of(program).second > 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const char done = 1;
        if (write(client, &done, 1) < 0) {
            // The program is gone; nothing waits for the answer.
        }
    }
    close(client);
}

// The clock: answers each sleep() of the program, one at a time.
void run_clock(int listener)
{
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        answer_pause(client);
    }
}

int open_clock(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0)
        return -1;
    return listener;
}

void forward_signal(int signal)
{
    if (program > 0)
        kill(program, signal);
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options))
        return fail("usage: rs500-emulator [--log FILE] [--time-scale X] [--watch-children] [--sample] "
                    "[--timestamps] [--preload LIB] [--other-users] SCRIPT -- PROGRAM [ARGS...]");

    // umockdev works through its preloaded library: start again under it if it is not there.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        std::vector<char *> again{const_cast<char *>("umockdev-wrapper")};
        std::string self = own_folder() + "/rs500-emulator";
        again.push_back(self.data());
        again.insert(again.end(), argv + 1, argv + argc);
        again.push_back(nullptr);
        execvp(again[0], again.data());
        return fail(std::string("cannot run umockdev-wrapper: ") + std::strerror(errno));
    }

    std::vector<Step> steps;
    std::string error;
    if (!read_script(options.script, steps, error))
        return fail(error);
    int log = -1;
    if (!options.log.empty() && (log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        return fail(options.log + ": " + std::strerror(errno));
    if (!start_station(steps, log, error)) {
        stop_station();
        return fail(error);
    }

    const std::string clock_path = station_root() + "/clock";
    const int listener = open_clock(clock_path);
    if (listener < 0) {
        stop_station();
        return fail(clock_path + ": " + std::strerror(errno));
    }
    if (options.other_users && !share_station(error)) {
        stop_station();
        return fail(error);
    }
    std::thread(run_clock, listener).detach();

    // Action programs that outlive the program become ours, so that we can wait for them too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGINT, forward_signal);
    signal(SIGTERM, forward_signal);
    start_log_clock(options.timestamps);
    program = fork();
    if (program == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string libraries = options.preload + own_folder() + "/librs500-clock.so:" + std::getenv("LD_PRELOAD");
        setenv("LD_PRELOAD", libraries.c_str(), 1);
        setenv("RS500_CLOCK", clock_path.c_str(), 1);
        execvp(options.command[0], options.command.data());
        std::fprintf(stderr, "rs500-emulator: cannot run %s: %s\n", options.command[0], std::strerror(errno));
        _exit(127);
    }
    if (program < 0) {
        stop_station();
        return fail(std::string("fork: ") + std::strerror(errno));
    }

    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    stop_station();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
