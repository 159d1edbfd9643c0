// Settings, configuration loader, notifications, sensor evaluation, action programs and simulation.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "sensor-entries.h"

// Settings, read once from thermel.ini by init_sensor_loop and kept for the whole run. The
// texts are borrowed from pINI; null where the key is missing.
extern dictionary *pINI;
extern const char *pToken;
extern const char *pChat_id;
extern const char *pChat_id2;
extern uint16_t pollcycle;   // seconds of sleep between two poll cycles
extern uint16_t vendor_id;
extern uint16_t product_id;
extern int emoji;            // style of the direction symbol, 0 to 3
extern int16_t temp_diff;    // simulation step in temp10 per evaluation; 0 is off
extern int16_t temp_max;     // simulation bounds in temp10
extern int16_t temp_min;
extern int16_t temp_val;     // current simulated value in temp10
extern int test_sensor;      // simulated sensor index; -1 is none
extern SensorEntries ppSensorEntries;
extern std::string program_dir;  // where thermel.ini, the script and the action programs lie
extern std::string chatpush;     // path of the notification script

// A rise or fall entry of a sensor section.
struct Entry {
    const char *key;    // the full key name, borrowed from pINI
    bool rise;          // the full key name holds ":tu"
    bool fall;          // the full key name holds ":td"
    int threshold;      // temp10
    const char *value;  // threshold|remark, borrowed from pINI
};

// A sensor as the evaluation sees it.
struct Sensor {
    const char *name = nullptr;  // null: the sensor is not evaluated
    std::vector<Entry> entries;  // its rise and fall entries in file order; an entry whose
                                 // value holds no word has no threshold and is left out
    time_t read_at = 0;          // when it was last read, in seconds since the epoch; 0: never
    int reading = 0;             // that reading, temp10
    bool simulated = false;      // it came from the simulation
    // The entry that fired last since start, for the export: its index in entries (-1: none),
    // when (the reading's time) and the reading that made it fire, temp10.
    int crossed = -1;
    time_t crossed_at = 0;
    int crossed_reading = 0;
};
extern Sensor sensors[sensor_count];

// Reference temperature per sensor in temp10: that of its last notification, or the reading
// that last reset it after a jump. It starts at no_reference, -275.0 °C, below anything the
// station reports, so the first reading of every sensor is a jump.
constexpr int no_reference = -2750;
extern int old_temperature[sensor_count];

// Word number `number` of a text as its own string; false when there is none (a null text has
// none), and word is then left as it was.
bool word_of(uint8_t number, const char *text, const char *separators, std::string &word);

// A decimal text from the configuration in temp10.
int temp10_of(const std::string &text);

// The program path whose directory holds thermel.ini: argv0, or the file that /proc/self/exe
// names (past the links, as from /usr/bin) when argv0 holds no "/" or its directory has no
// thermel.ini that access(2) allows with access_mode (F_OK, R_OK); argv0 when that fails too.
std::string program_path(const char *argv0, int access_mode);

// Works out the program directory from the program path, loads its thermel.ini into pINI and
// reads what notifications need: the bot's settings and the script's path. 0 on success, -1
// when the file cannot be loaded, after saying so on standard error.
int load_settings(const char *program_path);

// After load_settings: the rest of the settings, the sensors' names and entries, and the
// references at their start.
void read_sensor_settings();

// load_settings, then read_sensor_settings, then the start-up notification. 0 on success, -1
// when the file cannot be loaded.
int init_sensor_loop(const char *program_path);

// Runs the notification script once for each configured chat id, with title and text joined by
// one blank as its third argument, and waits for it.
void bot_chat(const std::string &title, const std::string &text);

// An entry's remark as its notification shows it: the text behind its "|", without the mark of
// a message-only remark; false when it has none. message_only tells whether it starts nothing.
bool shown_remark(const Entry &entry, std::string &remark, bool *message_only = nullptr);

// One evaluation of the station's reply report of length bytes for all eight sensors. A sensor
// whose two bytes the report does not cover is not evaluated; a short report is reported on
// standard output.
void sensor_loop(const std::string &dir, const unsigned char *reply, size_t length);
