// The readings export: thermel's state as Prometheus metrics in a text file, for the node
// exporter's textfile collector.
#pragma once

#include <optional>
#include <string>

#include "sensor-entries.h"

extern std::string export_path;  // "EXPORT:textfile"; empty: no export

// Reads "EXPORT:textfile" from pINI and prepares what does not change while thermel runs: the
// version, the start time, the poll cycle and the thresholds. Call after init_sensor_loop.
void init_export();

// Writes the metrics file anew, atomically: a temporary file beside it, then a rename. A file
// that cannot be written is said once on standard error when that starts, and once when it
// works again. Does nothing without an export path.
void export_state();

// The export read back, by the heartbeat and the bot: -1 where the file holds no such sample.
struct Exported {
    double temperature[sensor_count];
    double read_at[sensor_count];
    bool simulated[sensor_count];
    double last_reading = -1;
    double last_poll = -1;
    double poll_cycle = -1;
    // The last crossing of each sensor since thermel started: when, the entry's key ("tu1")
    // and the reading; none before the first.
    std::optional<double> crossed_at[sensor_count];
    std::string crossed_key[sensor_count];
    std::optional<double> crossed_celsius[sensor_count];
};

// The samples of an export file's text that its readers use.
Exported parse_export(const std::string &text);

// Reads the export file at path; false when it cannot be read.
bool read_export(const std::string &path, Exported &exported);

// Seconds after which a reading or a poll of the export counts as old, for a poll cycle of
// cycle seconds: three cycles and their pauses, and 15 s for a poll without reply and the
// messages.
double freshness_limit(double cycle);
