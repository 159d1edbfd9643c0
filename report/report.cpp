// thermel-report: the morning report: yesterday's minimum and maximum of every named sensor
// and yesterday's chart, sent to the chats of thermel.ini once a day at HISTORY:report.
//
//   thermel-report        (run every 5 minutes by thermel-report.timer)
//
// HISTORY:report is a local time of day, HH:MM; without it nothing is sent. The first run at or
// after that time sends the report, once a day to each chat: the chats that got the day's
// report are kept in $STATE_DIRECTORY/report-sent, one line "YYYY-MM-DD CHAT" each, so that a
// chat the API turned away for a while (a rate limit, a server error, no network) gets it at a
// later run and the other never twice. A bare "YYYY-MM-DD" (the file of an earlier version)
// stands for every chat. Without a history yet, the chats are told so once that day in place
// of the report. The chart is drawn by thermel-chart beside this program.
// Exit status 0: sent, or no reason to; 1: thermel.ini unreadable or without a token or chat,
// no history yet (said that run), or a chat that did not get the report.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bot-api.h"
#include "bot-chart.h"
#include "command-line.h"
#include "history-store.h"
#include "sensor-loop.h"

static const char *me = "thermel-report";

// What the chats get on a morning without a history to report from.
static const char *const no_history_text =
    "Kein Morgenbericht: Es gibt noch keinen Verlauf der Messwerte. thermel-history zeichnet ihn auf, "
    "sobald es l\u00e4uft und thermel seinen Export schreibt.";

static std::string day_of(time_t at)
{
    tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The chats that have day's report in the state file at path; all of chats for a bare day.
static std::set<std::string> served_on(const std::string &path, const std::string &day, const std::vector<std::string> &chats)
{
    std::set<std::string> served;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string on, chat;
        if (!(words >> on) || on != day)
            continue;
        if (words >> chat)
            served.insert(chat);
        else
            served.insert(chats.begin(), chats.end());
    }
    return served;
}

// Writes day's served chats beside the state file, then renames it over it.
static void write_served(const std::string &path, const std::string &day, const std::set<std::string> &served)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        for (const std::string &chat : served)
            file << day << " " << chat << "\n";
        if (file.flush() && std::rename(temporary.c_str(), path.c_str()) == 0)
            return;
    }
    std::fprintf(stderr, "%s: cannot write %s: %s: the report may go out again today\n", me, path.c_str(), std::strerror(errno));
    unlink(temporary.c_str());
}

// Draws yesterday's chart (the 24 hours before today's midnight) into path: its caption, or
// "" (said) when it cannot be drawn.
static std::string draw_yesterday(const tm &today, const std::string &path)
{
    tm midnight = today;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    const time_t end = std::mktime(&midnight);
    std::string summary, problem;
    // The day's own chart: titled with its date, its axis that day's hours.
    const int status = run_chart({"--day", day_of(end - 43200), "--summary", "-o", path}, summary, problem);
    if (status != 0) {
        std::fprintf(stderr, "%s: no chart: %s\n", me, problem.c_str());
        return "";
    }
    std::string caption = "Gestern, " + day_of(end - 43200) + ":";
    for (const SummaryRow &row : summary_rows(summary))
        caption += "\n" + row.name + ": " +
                   (row.minimum == "-" ? std::string("keine Messung") : "min " + row.minimum + " \u00b7 max " + row.maximum + " \u00b0C");
    return caption;
}

// Sends the day's report, or without a history the note of it, to each chat of waiting, with
// the bot's resending; those that got it, or refused it for good (said, not tried again that
// day), go into served. False when a chat did not get it or no history was there.
static bool report_to(const std::vector<std::string> &waiting, const tm &today, std::set<std::string> &served)
{
    const std::string history = readable_history();
    struct stat info {};
    const bool no_history = stat(history.c_str(), &info) != 0 && errno == ENOENT;
    std::string path, caption;
    if (no_history) {
        std::fprintf(stderr, "%s: no history yet (%s: %s): the chats are told so in place of the report\n", me,
                     history.c_str(), std::strerror(ENOENT));
    } else {
        path = chart_file();
        if (path.empty())
            return false;
        caption = draw_yesterday(today, path);
        if (caption.empty()) {
            unlink(path.c_str());
            return false;
        }
    }
    bool all = true;
    for (const std::string &chat : waiting) {
        int tries = 0;
        const Answer answer =
            no_history ? send_message(pToken, chat, no_history_text, tries) : send_photo(pToken, chat, path, caption, tries);
        if (answer.ok || !passing(answer))
            served.insert(chat);
        if (!answer.ok) {
            std::fprintf(stderr, "%s: no report to chat %s: %s%s%s\n", me, chat.c_str(),
                         trouble(answer, no_history ? "sendMessage" : "sendPhoto").c_str(), tries_said(tries).c_str(),
                         passing(answer) ? ": tried again at the next run" : ": not tried again today");
            all = false;
        }
    }
    if (!path.empty())
        unlink(path.c_str());
    return all && !no_history;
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
    if (pToken == nullptr || *pToken == '\0') {
        std::fprintf(stderr, "%s: no bot token: set BOT:token in thermel.ini for the report\n", me);
        return 1;
    }
    std::vector<std::string> chats;
    for (const char *chat : {pChat_id, pChat_id2})
        if (chat != nullptr && *chat != '\0' && (chats.empty() || chats.front() != chat))
            chats.emplace_back(chat);
    if (chats.empty()) {
        std::fprintf(stderr, "%s: no chat for the report: set BOT:chat_id in thermel.ini\n", me);
        return 1;
    }
    const time_t now = std::time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    if (today.tm_hour * 60 + today.tm_min < hour * 60 + minute)
        return 0;
    const char *state = std::getenv("STATE_DIRECTORY");
    const std::string sent_path = state != nullptr && *state != '\0' ? std::string(state) + "/report-sent" : "";
    const std::string day = day_of(now);
    std::set<std::string> served = sent_path.empty() ? std::set<std::string>() : served_on(sent_path, day, chats);
    std::vector<std::string> waiting;
    for (const std::string &chat : chats)
        if (served.count(chat) == 0)
            waiting.push_back(chat);
    if (waiting.empty())
        return 0;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const size_t before = served.size();
    const bool all = report_to(waiting, today, served);
    api_release();
    curl_global_cleanup();
    if (served.size() != before && !sent_path.empty())
        write_served(sent_path, day, served);
    return all ? 0 : 1;
}
