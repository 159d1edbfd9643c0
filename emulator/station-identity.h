// The RS500's USB identity, which the umockdev station and the USB gadget both present.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint16_t station_vendor = 0x0483;
constexpr uint16_t station_product = 0x5750;
constexpr uint16_t station_release = 0x0200;   // bcdDevice
constexpr unsigned station_report_length = 64;  // bytes of each input and output report

// The station's HID report descriptor: vendor-defined, one 64-byte input and one 64-byte output
// report, without report ids.
extern const std::vector<uint8_t> station_report_descriptor;
