// thermel: polls the RS500 weather station and notifies when a sensor crosses a threshold.
#include <unistd.h>

#include <cstdio>

#include "export.h"
#include "sensor-loop.h"
#include "station.h"

int main(int, char **argv)
{
    // Each line goes out when it is written, to a terminal, a pipe, a file or the journal alike,
    // so that none waits in a buffer for a signal to throw it away.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (init_sensor_loop(argv[0]) != 0)
        return 1;
    init_export();
    for (;;) {
        const int status = poll_station();
        export_state();  // after every poll, whatever its outcome
        if (status != 0)
            return status;
        sleep(pollcycle);
    }
}
