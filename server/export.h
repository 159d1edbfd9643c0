// The readings export: thermel's state as Prometheus metrics in a text file, for the node
// exporter's textfile collector, and the thresholds in a second file beside it.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "sensor-entries.h"

extern std::string export_path;  // "EXPORT:textfile"; empty: no export

// The file of the thresholds beside the export at path, read by the same textfile collector,
// which reads only *.prom: thermel.prom gives thermel-thresholds.prom, a name that does not end
// in .prom gets -thresholds.prom added (thermel.txt: thermel.txt-thresholds.prom).
std::string thresholds_file(const std::string &path);

// Reads "EXPORT:textfile" from pINI and prepares what does not change while thermel runs: the
// version, the start time and the poll cycle. Writes the thresholds' file, once: they do not
// change either. Call after init_sensor_loop.
void init_export();

// Writes the metrics file anew, atomically: a temporary file beside it (mode 0644), then a
// rename; the thresholds' file too while it has not been written. A file that cannot be
// written is said once on standard error when that starts, and once when it works again. Does
// nothing without an export path.
void export_state();

// The export read back, by the heartbeat, the bot, the bridge and the history: empty where the
// file holds no such sample (any finite number, -1.0 too, is a reading; +Inf or NaN is none).
struct Exported {
    std::array<std::optional<double>, sensor_count> temperature;
    std::array<std::optional<double>, sensor_count> read_at;
    std::array<bool, sensor_count> simulated{};
    std::optional<double> last_reading;
    std::optional<double> poll_start;  // when the last poll began
    std::optional<double> last_poll;   // when it ended
    std::optional<double> poll_cycle;
    // The last crossing of each sensor since thermel started: when, the entry's key ("tu1")
    // and the reading; none before the first.
    std::array<std::optional<double>, sensor_count> crossed_at;
    std::array<std::string, sensor_count> crossed_key;
    std::array<std::optional<double>, sensor_count> crossed_celsius;
    // Why the text is no whole export as thermel writes it ("it is empty", "it is no text",
    // "its last line is cut off", "line 3 is no sample", "it holds no thermel samples"); ""
    // when it is one. The samples of its whole lines are read all the same.
    std::string fault;
};

// The samples of an export file's text that its readers use; a last line without its line feed
// gives none.
Exported parse_export(const std::string &text);

// Reads the export file at path; false when it cannot be read (errno says why). A file that can
// be read but is no export comes back with its fault.
bool read_export(const std::string &path, Exported &exported);

// Seconds after which a reading or a poll of the export counts as old, for a poll cycle of
// cycle seconds: three cycles and their pauses, and 15 s for a poll without reply and the
// messages.
double freshness_limit(double cycle);
