// thermel-report: the morning report: yesterday's minimum and maximum of every named sensor
// and yesterday's chart, sent to the chats of thermel.ini once a day at HISTORY:report.
//
//   thermel-report        (run every 5 minutes by thermel-report.timer)
//
// HISTORY:report is a local time of day, HH:MM; without it nothing is sent. The first run at or
// after that time sends the report, once a day: the day it went out is kept in
// $STATE_DIRECTORY/report-sent. The chart is drawn by thermel-chart beside this program.
// Exit status 0: sent, or no reason to; 1: thermel.ini unreadable, or no chat got the report.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bot-chart.h"
#include "command-line.h"
#include "sensor-loop.h"

static const char *me = "thermel-report";

static std::string day_of(time_t at)
{
    tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "",
    .about = "Sends yesterday's minimum and maximum of every named sensor and yesterday's\n"
             "chart to the chats of the thermel.ini beside it, once a day at HISTORY:report:\n"
             "run every 5 minutes by thermel-report.timer.\n",
    .options_help = "",
    .page = "thermel-report(8)",
    .options = {},
    .short_options = "",
    .most_operands = 0,
};

int main(int argc, char **argv)
{
    std::vector<std::string> operands;
    if (const int status = read_command_line(argc, argv, command_line, nullptr, operands); status >= 0)
        return status;
    if (load_settings(argv[0]) != 0)
        return 1;
    read_sensor_settings();
    const std::string when = iniparser_getstring(pINI, "HISTORY:report", "");
    if (when.empty())
        return 0;
    int hour = -1, minute = -1;
    char rest = 0;
    if (std::sscanf(when.c_str(), "%d:%d%c", &hour, &minute, &rest) != 2 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59) {
        std::fprintf(stderr, "%s: HISTORY:report is no time of day (HH:MM): %s\n", me, when.c_str());
        return 1;
    }
    if (pToken == nullptr || *pToken == '\0' || (pChat_id == nullptr && pChat_id2 == nullptr)) {
        std::fprintf(stderr, "%s: no bot token or chat in thermel.ini: no report\n", me);
        return 1;
    }
    const time_t now = std::time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    if (today.tm_hour * 60 + today.tm_min < hour * 60 + minute)
        return 0;
    const char *state = std::getenv("STATE_DIRECTORY");
    const std::string sent_path = state != nullptr && *state != '\0' ? std::string(state) + "/report-sent" : "";
    std::string sent;
    if (!sent_path.empty())
        std::ifstream(sent_path) >> sent;
    if (sent == day_of(now))
        return 0;

    // Yesterday: the 24 hours before today's midnight.
    tm midnight = today;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    const time_t end = std::mktime(&midnight);
    const std::string path = chart_file();
    if (path.empty())
        return 1;
    std::string summary, problem;
    // The day's own chart: titled with its date, its axis that day's hours.
    const int status = run_chart({"--day", day_of(end - 43200), "--summary", "-o", path}, summary, problem);
    if (status != 0) {
        std::fprintf(stderr, "%s: no chart: %s\n", me, problem.c_str());
        unlink(path.c_str());
        return 1;
    }
    std::string caption = "Gestern, " + day_of(end - 43200) + ":";
    for (const SummaryRow &row : summary_rows(summary))
        caption += "\n" + row.name + ": " +
                   (row.minimum == "-" ? std::string("keine Messung") : "min " + row.minimum + " \u00b7 max " + row.maximum + " \u00b0C");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bool delivered = false;
    for (const char *chat : {pChat_id, pChat_id2}) {
        if (chat == nullptr || *chat == '\0')
            continue;
        const std::string why = send_photo(pToken, chat, path, caption);
        if (why.empty())
            delivered = true;
        else
            std::fprintf(stderr, "%s: no report to chat %s: %s\n", me, chat, why.c_str());
    }
    curl_global_cleanup();
    unlink(path.c_str());
    if (delivered && !sent_path.empty()) {
        std::ofstream file(sent_path, std::ios::trunc);
        file << day_of(now) << "\n";
        if (!file.flush())
            std::fprintf(stderr, "%s: cannot write %s: the report may go out again today\n", me, sent_path.c_str());
    }
    return delivered ? 0 : 1;
}
