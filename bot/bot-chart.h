// The bot's /chart: the history's chart, drawn by thermel-chart in a child process, sent as a
// photo with sendPhoto.
#pragma once

#include <cstdint>
#include <string>

// Answers "/chart [SENSOR] [PERIOD]" (text: the message's whole text) in chat: draws the chart
// of the period (24h unless given) for the sensor (a number, name or name prefix; every named
// one unless given) and sends it with a caption of each sensor's minimum, average and maximum
// and its current reading from the export at export_path. "" when the photo went out or
// cannot (said on standard error); else the one-line text to send instead: an unknown sensor
// or period with the known ones, or a chart that could not be drawn.
std::string chart_answer(const std::string &token, int64_t chat, const std::string &text, const std::string &export_path);
