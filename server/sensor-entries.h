// The configuration file and its per-sensor key lists: the full key names of each sensor
// section "0" to "7", in file order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <iniparser/iniparser.h>

constexpr int sensor_count = 8;

// One list per sensor index; empty for a missing or empty section. The names are borrowed from
// the dictionary and live as long as it does.
using SensorEntries = std::array<std::vector<const char *>, sensor_count>;

// The section name of a sensor index, the index as one digit.
const char *sensor_section(int index);

// Loads an INI file with iniparser, which writes its own messages. Anything but a regular file
// after links is refused with one line naming the path and what it is instead ("PATH: Is a
// directory", "PATH: Not a regular file but a FIFO"). Null on failure.
dictionary *load_configuration(const char *path);

// The rule for a key of a sensor section, by its full name ("0:tu1"): one that holds ":tu" is
// a rise entry, one that holds ":td" a fall entry (a key can be both).
bool rise_key(std::string_view key);
bool fall_key(std::string_view key);

// Builds the key lists from a loaded dictionary; a null dictionary gives empty lists.
SensorEntries load_sensor_entries(const dictionary *ini);

// A remark (the text behind an entry's "|") whose first character other than a blank or a tab
// is "!" is a message only: it is shown without that "!" and starts no program. Takes the "!"
// out of such a remark, and nothing out of any other; true when there was one.
bool take_message_mark(std::string &remark);
