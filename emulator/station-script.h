// The emulated station's script: what it does in each poll, one step per line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One poll of the server as the station plays it.
struct Step {
    enum Kind { reply, silent, readfail, gone };
    Kind kind = reply;
    bool writefail = false;   // the request's write fails
    int late = 0;             // the reply comes at the server's late-th pause after the request
    std::vector<uint8_t> bytes;  // the reply report
};

// Reads a script; on a bad line, returns false with a message naming the file and line.
//
//   reply T0 T1 ... T7     readings in temp10 (0 to 65535) for sensors 0 to 7, missing ones 0
//   raw 7b 00 00 fa 01 0e  the reply report as hex bytes, exactly as given (0 to 64)
//   silent                 the station never answers the request
//   readfail               the read fails: the station drops off the bus while answering
//   gone                   the station is unplugged: from now on opening it fails
//
// "writefail" and "late N" may stand before reply, raw, silent or readfail. "#" starts a
// comment. After the last step the station is gone.
bool read_script(const std::string &path, std::vector<Step> &steps, std::string &error);

// Bytes as the logs show them, two lower-case hex digits each, as a script's raw line takes them.
std::string hex(const uint8_t *data, size_t length);

// The step that answers a request: the script's next one (next counts them), or silent once the
// script is through.
Step next_step(const std::vector<Step> &steps, size_t &next);
