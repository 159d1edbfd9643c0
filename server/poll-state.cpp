// The counters and times of the polls since start.
#include "poll-state.h"

Counts counts;
time_t last_poll_start = 0;
time_t last_poll = 0;
time_t last_reading = 0;
