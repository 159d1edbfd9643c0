// The bot's answers: /status, /limits and /help, from thermel's settings and its export.
#pragma once

#include <ctime>
#include <string>

#include "sensor-entries.h"

// What the bot takes from thermel's export file; -1 where the file holds no such sample.
struct Exported {
    double temperature[sensor_count];
    double read_at[sensor_count];
    bool simulated[sensor_count];
    double last_reading = -1;
    double last_poll = -1;
    double poll_cycle = -1;
};

// The samples of an export file's text that the answers use.
Exported parse_export(const std::string &text);

// The answer to /status at now: every named sensor's last reading, its age and the nearest rise
// and fall thresholds around it, the last poll with a reading, and a warning when that is older
// than three poll cycles or thermel is not polling. export_path is EXPORT:textfile (empty when
// not set); exported is null when that file could not be read. Uses the settings that
// read_sensor_settings read.
std::string status_text(const std::string &export_path, const Exported *exported, time_t now, const std::string &host);

// The answer to /limits: the entries of every named sensor, in the order of the file.
std::string limits_text();

// The answer to /help.
std::string help_text();
