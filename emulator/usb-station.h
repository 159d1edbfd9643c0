// The emulated RS500 on umockdev's USB testbed: descriptors, usbfs requests and the scripted replies.
#pragma once

#include <string>
#include <vector>

#include "station-script.h"

// Puts the station on the testbed (unless the script starts with it gone) and starts answering
// the usbfs requests of the programs run under the testbed. log, when open, receives one line a
// request ("request 7b03407d..."), "open" and "close" as the station's interface is claimed and
// released, and "sleep N" for each pause of the clock. False with a message on failure.
bool start_station(const std::vector<Step> &steps, int log, std::string &error);

// The testbed's root folder, where the clock's socket can lie.
std::string station_root();

// Lets programs of other users use the testbed as they use /sys and /dev: its folders become
// 0755 and its root 1777 (as /tmp), its sockets (umockdev's and the clock's) 0666, and the
// station's node 0664, as Debian's
// default udev rule leaves a USB device that no package's rule gives to a group: owned by the
// emulator's user, the others may read it but not write. Call once the clock's socket is
// there. False with a message naming the file and the error.
bool share_station(std::string &error);

// A pause of the server of `seconds`: brings due replies, unplugs the station when the script
// says so, and returns once the server has taken what was delivered.
void station_pause(unsigned seconds);

// Writes one line to the log; with timestamps on, behind the milliseconds since
// start_log_clock, as "12.345 request ...".
void log_line(const std::string &line);
void start_log_clock(bool timestamps);

// Removes the testbed.
void stop_station();
