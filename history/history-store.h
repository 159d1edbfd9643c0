// The history's store, shared by its writer, the chart and the bot: the round-robin file's
// layout and place, its check, and the notified crossings kept beside it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export.h"

// The layout. One GAUGE data source a station sensor ("s0" to "s7"), a primary step of
// history_step seconds, and archives of: every step for 2 days (the readings at poll
// resolution); average, minimum and maximum per 10 minutes for 62 days and per hour for 732
// days. The heartbeat covers the longest poll cycle (3600 s) with its freshness limit, so the
// file never has to change with the cycle: the writer itself marks a gap, with an unknown
// update, when a poll brings no reading or readings stop coming.
constexpr unsigned long history_step = 60;           // seconds
constexpr unsigned long history_heartbeat = 10818;   // freshness_limit(3600) and its margin
struct Archive {
    const char *function;  // AVERAGE, MIN or MAX
    unsigned long steps;   // primary steps a row
    unsigned long rows;
};
extern const std::vector<Archive> history_archives;

// The file's size in bytes, fixed when it is created: the header and every row.
long long history_file_size(long long header_size);

// Where the history lives. stored: $STATE_DIRECTORY/history.rrd, or /var/lib/thermel/...;
// working: $RUNTIME_DIRECTORY/history.rrd (in memory, written to the stored file now and then
// by the writer), empty when the writer works on the stored file itself.
std::string stored_history();
std::string working_history();
// The file to read: the working copy when it is there, else the stored one.
std::string readable_history();
// The crossings beside the stored file: history-crossings.
std::string crossings_file(const std::string &stored);

// Creates a fresh history at path whose first update may come after start. "" or librrd's
// error, or the system's where librrd gives none (a full file system: "No space left on
// device").
std::string create_history(const std::string &path, time_t start);

// librrd locks the file while it reads or writes it, and fails at once ("could not lock RRD")
// where another process holds a lock in the way: a reader (a chart, /chart, the report,
// rrdtool) stands in an update's way, a writer in everyone's. while_locked makes call (0: done,
// else librrd's error is set) again every 10 ms while it fails on a lock, for up to lock_wait;
// "" or librrd's error, which locked() tells from the others.
constexpr std::chrono::seconds lock_wait{5};
// librrd's error, or "unknown error" when it set none; clears it.
std::string rrd_error();
std::string while_locked(const std::function<int()> &call);
bool locked(const std::string &error);

// Checks that the file at path is a history of this layout: "" when it is, else why not. One
// that another writer keeps locked beyond lock_wait cannot be judged and counts as one.
std::string check_history(const std::string &path);

// Moves a damaged or foreign file aside, to path.KIND-SECONDS (history.rrd.damaged-1767225600);
// the new name, or "" with errno set.
std::string move_aside(const std::string &path, const char *kind = "damaged");

// The history never writes through a symbolic link it did not make: a link at path is moved
// aside, to path.link-SECONDS. "" when there is none, else what was done, to be said.
std::string set_aside_link(const std::string &path);

// One poll as the export shows it: its time (its end), and each sensor's reading of that poll
// (none where the poll brought none for it), and the poll cycle.
struct Poll {
    time_t at = 0;
    std::optional<double> celsius[sensor_count];
    double cycle = -1;
};
// The last poll of an export; none when it shows no poll at all. A reading belongs to it when
// it was taken at or after the poll's start (an export without the start: at or after its end).
std::optional<Poll> poll_of(const Exported &exported);

// A notified crossing: when, which sensor, the entry's key (tu1) and the reading.
struct Crossing {
    time_t at = 0;
    int sensor = 0;
    std::string key;
    double celsius = 0;
};
// The kept crossings in the order they happened; none when the file is missing.
std::vector<Crossing> read_crossings(const std::string &path);
// Adds one, keeping the last kept_crossings; "" or why it failed (the file named). Neither the
// file nor its temporary path.tmp is written through a symbolic link.
constexpr size_t kept_crossings = 2000;
std::string add_crossing(const std::string &path, const Crossing &crossing);
