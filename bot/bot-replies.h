// The bot's answers: /status, /limits and /help, from thermel's settings and its export.
#pragma once

#include <ctime>
#include <string>

#include "export.h"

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
