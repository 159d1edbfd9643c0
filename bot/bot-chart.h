// The bot's /chart: the history's chart, drawn by thermel-chart in a child process, sent as a
// photo with sendPhoto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bot-api.h"

// Answers "/chart [SENSOR] [PERIOD]" (text: the message's whole text) in chat: draws the chart
// of the period (24h unless given) for the sensor (a number, name or name prefix; every named
// one unless given) and sends it with a caption of each sensor's minimum, average and maximum
// and its last reading in the chart, with its time. "" when the photo went out or cannot (said
// on standard error); else the one-line text to send instead: an unknown sensor or period with
// the known ones, or a chart that could not be drawn.
std::string chart_answer(const std::string &token, int64_t chat, const std::string &text);

// Runs thermel-chart from the program directory with arguments, at most 30 s; its standard
// output in output, its standard error's last line in problem. Its exit status, or -1 when it
// could not run or took too long.
int run_chart(const std::vector<std::string> &arguments, std::string &output, std::string &problem);

// A line of thermel-chart's --summary: a sensor's number, name, and its minimum, average and
// maximum of the period in °C as the chart prints them, its last reading in the period and
// the time (seconds since the epoch) its step ended ("-" for all five without a reading).
struct SummaryRow {
    int sensor;
    std::string name, minimum, average, maximum, last, last_at;
};

// The rows of a --summary output (tab-separated, one line a sensor); lines of another form are
// left out.
std::vector<SummaryRow> summary_rows(const std::string &summary);

// A new empty file for a chart in $TMPDIR or /tmp; "" when none can be made (said).
std::string chart_file();

// Sends the PNG at path to chat (an id or @channel) with its caption, tried again as a text
// is (with_resends): the last answer, the tries made in tries.
Answer send_photo(const std::string &token, const std::string &chat, const std::string &path, const std::string &caption,
                  int &tries);
