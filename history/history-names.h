// The periods and sensor names that the chart and the bot's /chart understand; apart from the
// store, so that the bot reads them without librrd.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The periods, shortest first, and their seconds.
extern const std::vector<std::pair<std::string, long>> history_periods;
// A period's seconds; 0 for one it does not know.
long period_seconds(const std::string &name);
// "6h, 24h, 7d, 30d, 1y"
std::string known_periods();

// The named sensor that a word names: its number, its whole name, or the start of exactly one
// name (case does not count); -1 when none. Uses the settings of read_sensor_settings.
int sensor_named(const std::string &word);
// "0 Kitchen, 1 Freezer"; "" when no sensor has a name.
std::string known_sensors();
