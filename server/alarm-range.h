// The sensors' safe ranges and the [ALARM] settings, and the one rule for whether a reading lies
// outside its range: thermel's export, the bot's alarms and /status, and the bridge's problem
// sensor all decide with out_of_range.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "sensor-entries.h"

// The keys of a sensor section that bound its safe range ("1:alarm_high = 7.5"). Their names
// hold neither "tu" nor "td", so the evaluation and the listing never take them for entries.
constexpr const char *alarm_high_key = "alarm_high";
constexpr const char *alarm_low_key = "alarm_low";

// A sensor's safe range in temp10; either bound may be missing, both missing is no range.
struct SafeRange {
    std::optional<int> high;  // a reading above it is out of range
    std::optional<int> low;   // a reading below it is out of range
    bool set() const { return high || low; }
};

// Where a sensor stands against its range.
enum class Range {
    unknown,  // no range, no reading, or the reading is not fresh: no judgement
    inside,
    above,    // above high
    below,    // below low
};

// Tenths of a degree that a reading must come back inside a bound before an alarm ends: 0.2 °C,
// the change that thermel's evaluation takes for noise, so a reading that wavers by a tenth
// around a limit neither ends an alarm nor begins a new one. A reading equal to a bound is
// inside.
constexpr int alarm_hysteresis = 2;

// The rule. reading in temp10 (none: not read); fresh: the reading is from a poll that counts as
// recent (see freshness_limit in export.h); before: what the last judgement of this sensor was,
// which holds an alarm in the hysteresis band.
Range out_of_range(const SafeRange &range, std::optional<int> reading, bool fresh, Range before);

// A limit's text as temp10: an optional "-", one to four digits, optionally "." and at least one
// digit, blanks around it allowed; one decimal counts, as in a threshold. None when the text is
// anything else.
std::optional<int> limit_of(const std::string &text);

// A duration's text in seconds: one to six digits and an optional unit, "s", "m" or "min", "h"
// or "d" ("90s", "30min", "1h", "2d"; no unit: seconds), blanks around it allowed. None when
// the text is anything else, or zero seconds and zero_ok is false.
std::optional<long> duration_of(const std::string &text, bool zero_ok = false);

// Quiet hours "HH:MM-HH:MM", local time, in minutes of the day; from may lie after to (over
// midnight); equal is no quiet time. None when the text is anything else.
struct QuietHours {
    int from = 0;  // minutes after midnight
    int to = 0;
};
std::optional<QuietHours> quiet_hours_of(const std::string &text);

// True when minute (0 to 1439, local time) lies in the quiet hours: from inclusive, to exclusive.
bool in_quiet_hours(const QuietHours &quiet, int minute);

// The [ALARM] section and the sensors' ranges.
struct AlarmSettings {
    std::array<SafeRange, sensor_count> ranges;  // only named sensors have one
    long reminder = 3600;                  // ALARM:reminder, seconds between reminders; 0: none
    std::optional<QuietHours> quiet;       // ALARM:quiet
    std::vector<long> snooze{3600, 28800};  // ALARM:snooze, the snooze buttons' durations, seconds
};

// The defaults' texts, for the manual and thermel-check.
constexpr const char *default_reminder = "1h";
constexpr const char *default_snooze = "1h 8h";
constexpr std::size_t most_snooze_choices = 4;

// Reads the ranges of the named sensors and the [ALARM] settings. A value that is no limit,
// duration or quiet time is left at its default (no bound, 1 h, none, 1 h and 8 h) and named in
// problems, one line each in English ("1:alarm_high = warm is no temperature"), for the journal.
AlarmSettings read_alarm_settings(const dictionary *ini, std::vector<std::string> *problems = nullptr);
