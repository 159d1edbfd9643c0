// What the polls and the evaluation have done since start: the counters and times that the
// station module and the sensor loop keep, and that the export shows.
#pragma once

#include <cstdint>
#include <ctime>

// What happened since start, counted where it happens.
struct Counts {
    uint64_t polls = 0;
    uint64_t replies = 0;            // reports read from the station, short ones included
    uint64_t short_replies = 0;      // reports that did not cover all eight sensors
    uint64_t no_replies = 0;         // polls in which the station did not answer in time
    uint64_t read_failures = 0;
    uint64_t write_failures = 0;
    uint64_t notifications = 0;      // runs of the notification script
    uint64_t notification_failures = 0;  // runs that ended with a status other than 0
    uint64_t programs_started = 0;
    uint64_t programs_not_found = 0;  // action programs that are not there: no file at the path
    uint64_t program_failures = 0;   // action programs that are there but could not be started
};
extern Counts counts;

extern time_t last_poll_start;  // when the last poll began, in seconds since the epoch; 0: none yet
extern time_t last_poll;     // when the last poll ended, in seconds since the epoch; 0: none yet
extern time_t last_reading;  // when a poll last brought a report; 0: none yet
