// Fuzz target: whole polls of the station, from the reply's bytes and byte count through the
// evaluation to the notifications and program starts they cause, with the HID library and the
// launch module standing in. Checks after every poll: a notification or program start for a
// station sensor only when the report covered both of its bytes, with exactly the reading those
// bytes hold; at most one of each per sensor and poll; none after a failed read or no reply.
//
// Input: 4 bytes for the simulation (sensor, step, lower and upper bound); 32 bytes of
// thresholds, a rise and a fall entry per sensor, each 16-bit big-endian temp10; then up to 8
// polls, each a header byte (bit 7: the write fails; bit 4: the read fails; bits 0-3: reads that
// find nothing before the report, 10 or more meaning no reply), a length byte and that many
// report bytes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <hidapi/hidapi.h>

#include "launch-recorder.h"
#include "scratch.h"
#include "sensor-loop.h"
#include "station.h"

static std::string folder;

// The poll as the stand-in station plays it.
static struct {
    bool writefail, readfail;
    int empty_reads;        // reads that return nothing before the report
    const uint8_t *report;  // into the fuzz input
    size_t length;
    bool delivered;         // the report was read
} station;

// The server pauses a second after each read: here no time passes in the fuzzed thread, while
// libFuzzer's own threads still sleep for real.
static thread_local bool polling;

extern "C" unsigned int sleep(unsigned int seconds)
{
    if (polling)
        return 0;
    timespec rest{static_cast<time_t>(seconds), 0};
    while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
    }
    return 0;
}

// The HID library, as far as the poll uses it.
static int device;
int hid_init() { return 0; }
int hid_exit() { return 0; }
hid_device *hid_open(unsigned short, unsigned short, const wchar_t *) { return reinterpret_cast<hid_device *>(&device); }
hid_device_info *hid_enumerate(unsigned short, unsigned short) { return nullptr; }
void hid_free_enumeration(hid_device_info *) {}
void hid_close(hid_device *) {}
int hid_set_nonblocking(hid_device *, int) { return 0; }
const wchar_t *hid_error(hid_device *) { return L"stand-in"; }
int hid_write(hid_device *, const unsigned char *, size_t) { return station.writefail ? -1 : 17; }
int hid_read(hid_device *, unsigned char *data, size_t length)
{
    if (station.empty_reads > 0) {
        --station.empty_reads;
        return 0;
    }
    if (station.readfail)
        return -1;
    if (station.delivered)
        return 0;
    station.delivered = true;
    const size_t count = station.length < length ? station.length : length;
    std::memcpy(data, station.report, count);
    return static_cast<int>(count);
}

// Writes to descriptor 2 itself: stderr is quieted.
static void check(bool condition, const char *what)
{
    if (!condition) {
        const std::string message = std::string("property broken: ") + what + "\n";
        if (write(STDERR_FILENO, message.data(), message.size()) < 0) {
            // The abort tells all the same.
        }
        std::abort();
    }
}

static uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The last argument of a command line built from quoted words: 'a' 'it'\''s' gives it's.
static std::string last_argument(const std::string &command)
{
    size_t start = command.rfind(" '");
    check(start != std::string::npos, "the command line ends in a quoted argument");
    std::string quoted = command.substr(start + 1), text;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted.compare(i, 4, "'\\''") == 0) {
            text += '\'';
            i += 3;
        } else {
            text += quoted[i];
        }
    }
    return text;
}

static std::string celsius(int temp10)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0.1f", temp10 / 10.0);
    return text;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    folder = scratch_folder();
    silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 36)
        return 0;
    std::string text = "[BOT]\ntoken = T\nchat_id = 1\n[SERVER]\nemoji = 0\n";
    char line[200];
    std::snprintf(line, sizeof line, "[DEBUG]\nsensor = %d\ntemp_diff = %d.%d\ntemp_min = %d\ntemp_max = %d\n",
                  data[0] % 10 - 1, static_cast<int8_t>(data[1]) / 10, std::abs(static_cast<int8_t>(data[1]) % 10),
                  static_cast<int8_t>(data[2]), static_cast<int8_t>(data[3]));
    text += line;
    for (int i = 0; i < sensor_count; ++i) {
        const int rise = static_cast<int16_t>(be16(data + 4 + 4 * i)), fall = static_cast<int16_t>(be16(data + 6 + 4 * i));
        std::snprintf(line, sizeof line, "[%d]\nname = S%d\ntu1 = %s|p%d up\ntd1 = %s|p%d down\n", i, i,
                      celsius(rise).c_str(), i, celsius(fall).c_str(), i);
        text += line;
    }
    FILE *file = std::fopen((folder + "/thermel.ini").c_str(), "w");
    check(file != nullptr, "the scratch file can be written");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    shell_commands.clear();
    started_programs.clear();
    // Each input starts afresh: references, simulation and all, as a new server would.
    check(init_sensor_loop((folder + "/thermel").c_str()) == 0, "the configuration loads");
    check(shell_commands.size() == 1 && last_argument(shell_commands[0]) == "THERMEL  gestartet", "the start-up message");

    const uint8_t *next = data + 36, *end = data + size;
    for (int poll = 0; poll < 8 && end - next >= 2; ++poll) {
        const uint8_t header = *next++;
        station = {};
        station.writefail = header & 0x80;
        station.readfail = header & 0x10;
        station.empty_reads = header & 0x0F;
        station.length = *next++;
        if (station.length > static_cast<size_t>(end - next))
            station.length = static_cast<size_t>(end - next);
        station.report = next;
        next += station.length;

        const bool was_simulated = temp_diff != 0;
        const int simulated_sensor = test_sensor, simulated_value = temp_val;
        shell_commands.clear();
        started_programs.clear();
        polling = true;
        check(poll_station() == 0, "a poll goes on");
        polling = false;

        if (!station.delivered || station.length == 0)
            check(shell_commands.empty() && started_programs.empty(), "nothing without a report");
        int messages[sensor_count] = {}, starts[sensor_count] = {};
        for (const std::string &command : shell_commands) {
            const std::string message = last_argument(command);
            if (message.size() > 3 && message[0] == '*' && message[1] == 'S' && message[3] == '*') {
                const int i = message[2] - '0';
                check(i >= 0 && i < sensor_count, "a message names a sensor");
                ++messages[i];
                const bool simulated = was_simulated && simulated_sensor == i;
                int reading = simulated_value;
                if (!simulated) {
                    check(station.delivered && station.length >= 3 * static_cast<size_t>(i) + 3,
                          "a message only for a sensor whose bytes the report covered");
                    reading = be16(station.report + 3 * i + 1);
                }
                const std::string shown = "*S" + std::to_string(i) + "* " + celsius(reading) + "\u00b0C   p" + std::to_string(i);
                check(message == shown + " up" || message == shown + " down", "a message shows the reading that caused it");
            } else {
                check(was_simulated && message == "S" + std::to_string(simulated_sensor) + " Simulationsende!",
                      "no other message than the simulation's end");
            }
        }
        for (const Started &program : started_programs) {
            const size_t slash = program.path.rfind("/p");
            check(slash != std::string::npos && program.path.size() == slash + 3, "a program of an entry");
            const int i = program.path[slash + 2] - '0';
            check(i >= 0 && i < sensor_count && messages[i] == 1, "a program start only beside its message");
            check(program.argv.size() == 2 && program.argv[0] == "Command-line" &&
                      (program.argv[1] == "up" || program.argv[1] == "down"), "the entry's arguments");
            ++starts[i];
        }
        for (int i = 0; i < sensor_count; ++i)
            check(messages[i] <= 1 && starts[i] == messages[i], "one message and one start per sensor at most");
    }
    iniparser_freedict(pINI);
    pINI = nullptr;
    return 0;
}
