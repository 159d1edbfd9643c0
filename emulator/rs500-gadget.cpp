// rs500-gadget: plugs an RS500 into this machine through the kernel's USB gadget framework and plays a script.
//
//   rs500-gadget [--log FILE] [--hold SECONDS] [--udc NAME] SCRIPT
//
// Run as root on a Linux with configfs, libcomposite, usb_f_hid and a device controller (the
// dummy_hcd module's dummy_udc.0 by default, which it loads): makes a gadget with the station's
// USB identity and HID report descriptor under /sys/kernel/config/usb_gadget/rs500, binds it to
// the controller, so that the host side sees the station plugged in (udev, hidapi, thermel), and
// answers each request that arrives at the function's /dev/hidgN with the script's next step,
// the same script the umockdev emulator plays (station-script.h):
//   reply, raw   the report is written to /dev/hidgN at once, or N seconds later for "late N"
//   silent       no answer
//   readfail     the station drops off the bus while answering: unbound, bound again after 1 s
//   gone         the station is unplugged and the program ends
// "writefail" cannot be played: the host's write of a request never fails from the device's
// side, so a script that holds one is refused. After the last step's answer the station stays
// plugged in for --hold seconds (default 3), then is unplugged; SIGTERM and SIGINT unplug it at
// once. Unplugging unbinds the gadget and removes it from configfs again.
//
// The log gets one line an event, behind the seconds since the start: "plugged", "request HEX",
// "reply HEX", "unplugged". Exit status 0, 1 when the gadget cannot be made (the error names the
// file and the system error), 2 for a bad command line or script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "station-identity.h"
#include "station-script.h"

namespace {

const std::string gadget = "/sys/kernel/config/usb_gadget/rs500";
volatile sig_atomic_t stopping = 0;
int log_fd = -1;
const auto origin = std::chrono::steady_clock::now();

void on_signal(int)
{
    stopping = 1;
}

void log_line(const std::string &line)
{
    if (log_fd < 0)
        return;
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - origin;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", since.count());
    const std::string text = stamp + line + "\n";
    if (write(log_fd, text.data(), text.size()) < 0) {
        // A log that cannot be written shows in the test that reads it.
    }
}

// Writes text into a configfs attribute; false with the file and the system error.
bool put(const std::string &path, const std::string &text, std::string &error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool make_folder(const std::string &path, std::string &error)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// modprobe NAME, for the gadget framework's modules; a module built into the kernel passes too.
bool load_module(const char *name, std::string &error)
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/sbin/modprobe", "modprobe", "-q", name, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = std::string("modprobe ") + name + " failed";
        return false;
    }
    return true;
}

// The gadget in configfs, bound to a controller while plugged; removed again when it goes.
struct Gadget {
    std::string udc;
    bool made = false;
    bool bound = false;
    int hidg = -1;

    bool make(std::string &error)
    {
        for (const char *module : {"libcomposite", "usb_f_hid", "dummy_hcd"})
            if (!load_module(module, error))
                return false;
        char ids[3][8];
        std::snprintf(ids[0], sizeof ids[0], "0x%04x", station_vendor);
        std::snprintf(ids[1], sizeof ids[1], "0x%04x", station_product);
        std::snprintf(ids[2], sizeof ids[2], "0x%04x", station_release);
        const std::string function = gadget + "/functions/hid.rs500";
        made = true;
        if (!make_folder(gadget, error) || !put(gadget + "/idVendor", ids[0], error) ||
            !put(gadget + "/idProduct", ids[1], error) || !put(gadget + "/bcdDevice", ids[2], error) ||
            !put(gadget + "/bcdUSB", "0x0200", error) || !make_folder(gadget + "/configs/c.1", error) ||
            !put(gadget + "/configs/c.1/MaxPower", "50", error) || !make_folder(function, error) ||
            !put(function + "/protocol", "0", error) || !put(function + "/subclass", "0", error) ||
            !put(function + "/report_length", std::to_string(station_report_length), error) ||
            !put(function + "/report_desc",
                 std::string(station_report_descriptor.begin(), station_report_descriptor.end()), error))
            return false;
        const std::string link = gadget + "/configs/c.1/hid.rs500";
        if (symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
            error = link + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Binds the gadget and opens its /dev/hidgN, which the kernel makes at the bind.
    bool plug(std::string &error)
    {
        if (!put(gadget + "/UDC", udc, error))
            return false;
        bound = true;
        // The function's character device, "MAJOR:MINOR", whose node udev names /dev/hidgMINOR.
        const std::string function = gadget + "/functions/hid.rs500";
        std::ifstream dev(function + "/dev");
        std::string numbers;
        if (!(dev >> numbers) || numbers.find(':') == std::string::npos) {
            error = function + "/dev: no device numbers";
            return false;
        }
        const std::string node = "/dev/hidg" + numbers.substr(numbers.find(':') + 1);
        for (int tries = 0; hidg < 0; ++tries) {
            hidg = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (hidg < 0 && (errno != ENOENT || tries == 100)) {
                error = node + ": " + std::strerror(errno);
                return false;
            }
            if (hidg < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        log_line("plugged");
        return true;
    }

    void unplug()
    {
        if (hidg >= 0)
            close(hidg);
        hidg = -1;
        std::string ignored;
        if (bound && put(gadget + "/UDC", "\n", ignored))
            log_line("unplugged");
        bound = false;
    }

    ~Gadget()
    {
        unplug();
        if (!made)
            return;
        // configfs takes a gadget apart from the inside out.
        unlink((gadget + "/configs/c.1/hid.rs500").c_str());
        rmdir((gadget + "/configs/c.1").c_str());
        rmdir((gadget + "/functions/hid.rs500").c_str());
        rmdir(gadget.c_str());
    }
};

using Clock = std::chrono::steady_clock;

// Waits for the next request until the deadline (or for ever without one); false on timeout or
// a signal.
bool next_request(int hidg, Clock::time_point deadline, bool timed, std::vector<uint8_t> &request)
{
    while (!stopping) {
        int wait_ms = -1;
        if (timed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd ready{hidg, POLLIN, 0};
        const int count = poll(&ready, 1, wait_ms < 0 || wait_ms > 200 ? 200 : wait_ms);
        if (count <= 0)
            continue;
        request.assign(station_report_length, 0);
        const ssize_t length = read(hidg, request.data(), request.size());
        if (length > 0) {
            request.resize(static_cast<size_t>(length));
            return true;
        }
    }
    return false;
}

void sleep_unless_stopped(double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool answer(int hidg, const std::vector<uint8_t> &report)
{
    log_line("reply " + hex(report.data(), report.size()));
    return write(hidg, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

int usage()
{
    std::fputs("usage: rs500-gadget [--log FILE] [--hold SECONDS] [--udc NAME] SCRIPT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string script, log_path, udc = "dummy_udc.0";
    double hold = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else if (word == "--hold" && i + 1 < argc)
            hold = std::atof(argv[++i]);
        else if (word == "--udc" && i + 1 < argc)
            udc = argv[++i];
        else if (word == "--help") {
            std::puts("usage: rs500-gadget [--log FILE] [--hold SECONDS] [--udc NAME] SCRIPT\n"
                      "Plugs an emulated RS500 in through the USB gadget framework and plays SCRIPT.");
            return 0;
        } else if (!word.empty() && word[0] == '-')
            return usage();
        else if (script.empty())
            script = word;
        else
            return usage();
    }
    if (script.empty())
        return usage();

    std::vector<Step> steps;
    std::string error;
    if (!read_script(script, steps, error)) {
        std::fprintf(stderr, "rs500-gadget: %s\n", error.c_str());
        return 2;
    }
    for (const Step &step : steps)
        if (step.writefail) {
            std::fprintf(stderr, "rs500-gadget: %s: writefail cannot be played by a USB gadget\n", script.c_str());
            return 2;
        }
    if (!log_path.empty() && (log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        std::fprintf(stderr, "rs500-gadget: %s: %s\n", log_path.c_str(), std::strerror(errno));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Gadget station;
    station.udc = udc;
    if (steps.empty() || steps.front().kind == Step::gone)
        return 0;  // never plugged in
    if (!station.make(error) || !station.plug(error)) {
        std::fprintf(stderr, "rs500-gadget: %s\n", error.c_str());
        return 1;
    }

    size_t next = 0;
    std::vector<uint8_t> request;
    while (!stopping && next < steps.size()) {
        if (!next_request(station.hidg, Clock::now(), false, request))
            break;
        log_line("request " + hex(request.data(), request.size()));
        const Step step = next_step(steps, next);
        if (step.kind == Step::gone)
            break;
        if (step.kind == Step::readfail) {
            station.unplug();
            sleep_unless_stopped(1);
            if (!stopping && !station.plug(error)) {
                std::fprintf(stderr, "rs500-gadget: %s\n", error.c_str());
                return 1;
            }
            continue;
        }
        if (step.kind == Step::silent)
            continue;
        // The server reads once a second: a reply "late N" comes N seconds after the request.
        sleep_unless_stopped(step.late);
        if (!stopping && !answer(station.hidg, step.bytes))
            log_line(std::string("reply failed: ") + std::strerror(errno));
        if (next < steps.size() && steps[next].kind == Step::gone)
            break;
    }
    // The last answer is read and handled while the station stays plugged in.
    const auto unplug_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
    if (next >= steps.size())
        while (!stopping && next_request(station.hidg, unplug_at, true, request))
            log_line("request " + hex(request.data(), request.size()) + " (after the script: not answered)");
    return 0;
}
