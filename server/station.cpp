// The station protocol: one poll of the RS500 over USB HID, from opening it to closing it.
#include "station.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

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

// The usbfs node of the station at path, the path that hidapi's libusb back end gives it: the
// name of its interface in sysfs ("1-1:1.0"), whose device ("1-1") has the bus and device
// numbers that libusb opens it by. Empty when sysfs does not tell them.
static std::string usbfs_node(const char *path)
{
    const std::string interface = path != nullptr ? path : "";
    const std::string device = interface.substr(0, interface.find(':'));
    if (device.empty() || device.find_first_not_of("0123456789-.") != std::string::npos)
        return "";
    std::ifstream bus_file("/sys/bus/usb/devices/" + device + "/busnum");
    std::ifstream number_file("/sys/bus/usb/devices/" + device + "/devnum");
    unsigned bus = 0, number = 0;
    if (!(bus_file >> bus) || !(number_file >> number))
        return "";
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, number);
    return node;
}

// After hid_open found no station, of which the library tells no cause: when a station with the
// configured ids is plugged in all the same, one line on standard output says so, with the
// system error of opening its node for reading and writing as libusb does. A station that is
// not there adds nothing to "unable to open device".
static void say_why_not_opened()
{
    hid_device_info *found = hid_enumerate(vendor_id, product_id);
    if (found == nullptr)
        return;
    const std::string node = usbfs_node(found->path);
    hid_free_enumeration(found);
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor_id, product_id);
    if (node.empty()) {
        printf("station %s is plugged in, but the HID library could not open it\n", ids);
        return;
    }
    if (const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
        close(fd);
        printf("station %s is plugged in and %s opens, but the HID library could not claim it: another "
               "program may be using it\n", ids, node.c_str());
        return;
    }
    const int error = errno;
    printf("station %s is plugged in, but %s cannot be opened: %s%s\n", ids, node.c_str(), std::strerror(error),
           error == EACCES ? " (the udev rule must give it to a group of this user: re-plug the station after "
                             "installing the rule, or add the user to that group)"
                           : "");
}

static int poll_once()
{
    ++counts.polls;
    if (hid_init() != 0)
        return 2;
    hid_device *station = hid_open(vendor_id, product_id, nullptr);
    if (station == nullptr) {
        puts("unable to open device\r");
        say_why_not_opened();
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
