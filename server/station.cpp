// The station protocol: one poll of the RS500 over USB HID, from opening it to closing it.
#include "station.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <hidapi/hidapi.h>

#include "poll-state.h"
#include "sensor-loop.h"

// Station request: report number 0x7B, then 0x03 0x40 0x7D, then 13 zero bytes.
static const unsigned char station_request[] = {0x7B, 0x03, 0x40, 0x7D};
constexpr size_t request_length = 17;
constexpr size_t buffer_length = 256;
// A station that has not answered within this many one-second read attempts will not answer.
constexpr int reply_attempts = 10;

// Waits for the station's reply, reading once a second. Returns the reply's length in bytes, or
// 0 after a failed read or when no reply came.
static int read_reply(hid_device *station, unsigned char *buffer)
{
    for (int attempt = 0; attempt < reply_attempts; ++attempt) {
        const int count = hid_read(station, buffer, buffer_length);
        if (count < 0) {
            puts("Unable to read()");
            ++counts.read_failures;
        }
        sleep(1);
        if (count > 0)
            ++counts.replies;
        if (count != 0)
            return count > 0 ? count : 0;
    }
    printf("No reply from the station within %d s\n", reply_attempts);
    ++counts.no_replies;
    return 0;
}

static int poll_once()
{
    ++counts.polls;
    if (hid_init() != 0)
        return 2;
    hid_device *station = hid_open(vendor_id, product_id, nullptr);
    if (station == nullptr) {
        puts("unable to open device\r");
        hid_exit();
        return 3;
    }
    hid_set_nonblocking(station, 1);

    unsigned char buffer[buffer_length] = {};
    std::memcpy(buffer, station_request, sizeof station_request);
    if (hid_write(station, buffer, request_length) < 0) {
        puts("Unable to write()");
        ++counts.write_failures;
        const wchar_t *error = hid_error(station);
        printf("Error: %ls\n", error != nullptr ? error : L"no details from the HID library");
    }
    // The reply overwrites the request from byte 0; a short one leaves the request's bytes
    // behind it, which the evaluation must not take for readings.
    if (const int length = read_reply(station, buffer); length > 0)
        sensor_loop(program_dir, buffer, static_cast<size_t>(length));

    hid_close(station);
    hid_exit();
    return 0;
}

int poll_station()
{
    last_poll_start = std::time(nullptr);
    const int status = poll_once();
    last_poll = std::time(nullptr);
    return status;
}
