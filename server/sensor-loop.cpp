// Settings, configuration loader, notifications, sensor evaluation, action programs and simulation.
#include "sensor-loop.h"

#include <libgen.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "launch.h"
#include "poll-state.h"
#include "subroutines.h"

dictionary *pINI = nullptr;
const char *pToken = nullptr;
const char *pChat_id = nullptr;
const char *pChat_id2 = nullptr;
uint16_t pollcycle = 60;
uint16_t vendor_id = 0x0483;
uint16_t product_id = 0x5750;
int emoji = 1;
int16_t temp_diff = 0;
int16_t temp_max = 0;
int16_t temp_min = 0;
int16_t temp_val = 0;
int test_sensor = -1;
SensorEntries ppSensorEntries;
std::string program_dir;
std::string chatpush;

// Direction symbols by style; style 0 shows none.
static const char *const pUpEmoji[4] = {"", "\U0001F53C", "\u2934", "\U0001F4C8"};
static const char *const pDnEmoji[4] = {"", "\U0001F53D", "\u2935", "\U0001F4C9"};

int old_temperature[sensor_count];

// Read from the dictionary once at start: nothing reloads the file, and iniparser's look-ups
// scan the whole dictionary, which per entry and poll would make the evaluation grow with the
// square of the number of entries.
Sensor sensors[sensor_count];

// A change of at most this many tenths is noise and leaves the reference alone.
constexpr int dead_band = 2;
// A change of at least this many tenths is no crossing but a new start: the reference is reset.
constexpr int jump_limit = 1000;

bool word_of(uint8_t number, const char *text, const char *separators, std::string &word)
{
    if (text == nullptr)
        return false;
    std::vector<char> buffer(std::strlen(text) + 1);
    const char *found = extract_word(number, text, separators, buffer.data());
    if (found == nullptr)
        return false;
    word = found;
    return true;
}

int temp10_of(const std::string &text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return xchg2temp10(buffer.data());
}

// Fills sensors from the dictionary and the key lists.
static void read_sensors()
{
    for (int i = 0; i < sensor_count; ++i) {
        sensors[i] = Sensor{};
        const std::string name_key = std::string(sensor_section(i)) + ":name";
        sensors[i].name = iniparser_getstring(pINI, name_key.c_str(), nullptr);
        for (const char *key : ppSensorEntries[i]) {
            const bool rise = rise_key(key), fall = fall_key(key);
            const char *value = iniparser_getstring(pINI, key, "-275");
            std::string field;
            if ((rise || fall) && word_of(1, value, "|", field))
                sensors[i].entries.push_back({key, rise, fall, temp10_of(field), value});
        }
    }
}

std::string program_path(const char *argv0, int access_mode)
{
    std::string program = argv0 != nullptr ? argv0 : "";
    if (program.find('/') == std::string::npos ||
        access((std::filesystem::path(program).parent_path() / "thermel.ini").c_str(), access_mode) != 0) {
        std::error_code error;
        const auto real = std::filesystem::canonical("/proc/self/exe", error);
        if (!error)
            program = real.string();
    }
    return program;
}

int load_settings(const char *program_path)
{
    std::vector<char> path;
    if (program_path != nullptr)
        path.assign(program_path, program_path + std::strlen(program_path));
    path.push_back('\0');
    program_dir = dirname(path.data());

    const std::string ini_path = program_dir + "/thermel.ini";
    pINI = load_configuration(ini_path.c_str());
    if (pINI == nullptr) {
        std::fprintf(stderr, "cannot parse file: %s\n", ini_path.c_str());
        return -1;
    }
    pToken = iniparser_getstring(pINI, "BOT:token", nullptr);
    pChat_id = iniparser_getstring(pINI, "BOT:chat_id", nullptr);
    pChat_id2 = iniparser_getstring(pINI, "BOT:chat_id2", nullptr);
    chatpush = program_dir + "/chatpush-send.sh";
    return 0;
}

void read_sensor_settings()
{
    pollcycle = static_cast<uint16_t>(iniparser_getint(pINI, "SERVER:pollcycle", 60));
    vendor_id = static_cast<uint16_t>(iniparser_getint(pINI, "RS500:vendor_id", 0x0483));
    product_id = static_cast<uint16_t>(iniparser_getint(pINI, "RS500:product_id", 0x5750));
    emoji = iniparser_getint(pINI, "SERVER:emoji", 1) & 3;
    temp_diff = static_cast<int16_t>(temp10_of(iniparser_getstring(pINI, "DEBUG:temp_diff", "0")));
    temp_max = static_cast<int16_t>(temp10_of(iniparser_getstring(pINI, "DEBUG:temp_max", "0")));
    temp_min = static_cast<int16_t>(temp10_of(iniparser_getstring(pINI, "DEBUG:temp_min", "0")));
    test_sensor = iniparser_getint(pINI, "DEBUG:sensor", -1);
    temp_val = temp_diff > 0 ? temp_min : temp_max;

    ppSensorEntries = load_sensor_entries(pINI);
    read_sensors();
    for (int &reference : old_temperature)
        reference = no_reference;
}

static bool simulated(int index)
{
    return temp_diff != 0 && test_sensor == index;
}

// Says on standard error, one line each, which entries of watched sensors lie below 0.0 °C
// where no simulation drives the sensor. The station's readings are unsigned, so the first one
// sets a reference of 0.0 °C or more, and from there no crossing reaches below 0.0 °C.
static void warn_unreachable_entries()
{
    for (int i = 0; i < sensor_count; ++i) {
        if (sensors[i].name == nullptr || simulated(i))
            continue;
        for (const Entry &entry : sensors[i].entries) {
            if (entry.threshold < 0)
                std::fprintf(stderr,
                             "%s/thermel.ini: %s = %s can never fire: the station reads no temperature below 0.0 "
                             "\u00b0C, only the simulation does\n",
                             program_dir.c_str(), entry.key, entry.value);
        }
    }
}

int init_sensor_loop(const char *program_path)
{
    if (load_settings(program_path) != 0)
        return -1;
    read_sensor_settings();
    warn_unreachable_entries();
    bot_chat("THERMEL", " gestartet");
    return 0;
}

void bot_chat(const std::string &title, const std::string &text)
{
    // Every argument is quoted, so the script gets exactly three of them, byte for byte,
    // whatever a name, remark, token or chat id holds. A missing token is passed as an empty
    // argument, which the script can report.
    const std::string head = shell_quote(chatpush) + ' ' + shell_quote(pToken != nullptr ? pToken : "") + ' ';
    const std::string message = shell_quote(title + ' ' + text);
    for (const char *chat : {pChat_id, pChat_id2}) {
        if (chat == nullptr)
            continue;
        const std::string command = head + shell_quote(chat) + ' ' + message;
        // The script reports its failures itself; they are counted for the export. No shell to
        // run it in at all is ours to report.
        ++counts.notifications;
        const int status = run_shell(command);
        if (status != 0)
            ++counts.notification_failures;
        if (status == -1)
            std::fprintf(stderr, "cannot run %s: %s\n", chatpush.c_str(), std::strerror(errno));
    }
}

// Starts the program that a firing entry's remark names, from dir, and does not wait for it.
// The remark "fan set 5" runs dir/fan with the program name "Command-line" and the arguments
// "set" and "5"; words after the third are ignored.
static void start_action(const std::string &dir, const std::string &remark)
{
    std::string program, first, second;
    if (!word_of(1, remark.c_str(), " ", program))
        return;  // a remark made only of blanks names no program
    const bool has_first = word_of(2, remark.c_str(), " ", first);
    const bool has_second = has_first && word_of(3, remark.c_str(), " ", second);

    // Everything the child needs is made here, before the fork.
    const std::string path = dir + "/" + program;
    const std::string failure = "ERROR: program " + path + " not found!\n";
    char name[] = "Command-line";
    char *argv[] = {name, has_first ? first.data() : nullptr, has_second ? second.data() : nullptr, nullptr};
    const pid_t child = start_program(path, argv, failure);
    const int error = errno;
    if (child < 0)
        std::fprintf(stderr, "ERROR: cannot start program %s: %s\n", path.c_str(), std::strerror(error));
    // Not there is the path itself missing (often a remark meant as a message), not a program
    // whose interpreter is missing, for which the exec fails with ENOENT too.
    const bool missing = child == 0 && (error == ENOENT || error == ENOTDIR) && access(path.c_str(), F_OK) != 0;
    ++(child > 0 ? counts.programs_started : missing ? counts.programs_not_found : counts.program_failures);
}

bool shown_remark(const Entry &entry, std::string &remark, bool *message_only)
{
    if (!word_of(2, entry.value, "|", remark))
        return false;
    const bool marked = take_message_mark(remark);
    if (message_only != nullptr)
        *message_only = marked;
    return true;
}

// Moves the simulated value one step, or ends the simulation once it lies beyond a bound.
static void simulation_step(int index, const char *name)
{
    if (!simulated(index))
        return;
    if (temp_val > temp_max || temp_val < temp_min) {
        bot_chat(name != nullptr ? name : "Sensor " + std::to_string(index), "Simulationsende!");
        temp_diff = 0;
        return;
    }
    temp_val = static_cast<int16_t>(static_cast<uint16_t>(temp_val) + static_cast<uint16_t>(temp_diff));
}

// "25.5" for 255.
static std::string celsius(int temp10)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0.1f", temp10 / 10.0);
    return text;
}

// Scans one sensor's entries for the one that the change from its reference to reading has
// crossed: rise entries ("tu...") from first to last, fall entries ("td...") from last to
// first. The first crossed entry fires; it is then the new reference, so no other can.
static void scan_entries(const std::string &dir, int index, int reading)
{
    Sensor &sensor = sensors[index];
    const int reference = old_temperature[index];
    const bool rising = reading > reference;
    const size_t count = sensor.entries.size();
    for (size_t n = 0; n < count; ++n) {
        const size_t at = rising ? n : count - 1 - n;
        const Entry &entry = sensor.entries[at];
        if (!(rising ? entry.rise : entry.fall))
            continue;
        const bool fires = rising ? entry.threshold > reference && entry.threshold <= reading
                                  : entry.threshold < reference && entry.threshold >= reading;
        if (!fires)
            continue;

        std::string remark;
        bool message_only = false;
        const bool starts = shown_remark(entry, remark, &message_only) && !message_only;
        const char *symbol = rising ? pUpEmoji[emoji] : pDnEmoji[emoji];
        std::string title = "*";
        title += sensor.name;
        title += '*';
        bot_chat(title, celsius(reading) + "\u00b0C  " + symbol + " " + remark);
        old_temperature[index] = reading;
        sensor.crossed = static_cast<int>(at);
        sensor.crossed_at = sensor.read_at;
        sensor.crossed_reading = reading;
        if (starts)
            start_action(dir, remark);
        return;
    }
}

// The reply report: byte 0 is not used; sensor i has bytes 3i+1 (high) and 3i+2 (low) of its
// temperature in temp10, unsigned 16-bit big-endian, and byte 3i+3, not used either. A report
// of this length covers all eight sensors.
constexpr size_t full_report = 3 * sensor_count;

void sensor_loop(const std::string &dir, const unsigned char *reply, size_t length)
{
    if (length < full_report) {
        printf("Short reply from the station: %zu of %zu bytes\n", length, full_report);
        ++counts.short_replies;
    }
    const time_t now = std::time(nullptr);
    for (int i = 0; i < sensor_count; ++i) {
        // A sensor whose bytes the report did not cover has no reading: what stands there is
        // left from the request.
        const bool covered = length >= 3 * static_cast<size_t>(i) + 3;
        if (sensors[i].name != nullptr && (simulated(i) || covered)) {
            const int reading = simulated(i) ? temp_val : reply[3 * i + 1] << 8 | reply[3 * i + 2];
            sensors[i].reading = reading;
            sensors[i].simulated = simulated(i);
            sensors[i].read_at = now;
            last_reading = now;
            const int difference = reading - old_temperature[i];
            if (difference <= -jump_limit || difference >= jump_limit)
                old_temperature[i] = reading;
            else if (std::abs(difference) > dead_band)
                scan_entries(dir, i, reading);
        }
        simulation_step(i, sensors[i].name);
    }

    // Reap every action program that has ended; one a cycle would let zombies pile up.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
