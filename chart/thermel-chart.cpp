// thermel-chart: draws the history of the readings of a period as PNG or SVG, or writes it as
// CSV, for a web page, a mail, a cron job or the bot's /chart.
//
//   thermel-chart [--period 6h|24h|7d|30d|1y] [--output FILE] [--svg] [--csv] [--summary]
//                 [--end SECONDS] [--history FILE] [SENSOR...]
//
// Every named sensor of thermel.ini (found beside this program, or beside the file it links
// to), or the ones given by name, name prefix or number: each its line in its own colour,
// named in the legend with its minimum, average and maximum; its thresholds as dashed lines of
// its colour, labelled in the legend; the notified crossings as thin vertical lines; gaps as
// gaps. --output - (the default) writes to standard output. --summary prints one line a sensor
// on standard output after the chart: number, name, then minimum, average and maximum of the
// period and "-" where it has none, separated by tabs. Exit status 1: thermel.ini or the
// history cannot be read, or the chart cannot be written; 2: usage, an unknown sensor or
// period (said in one line that names the known ones).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <rrd.h>

#include "history-names.h"
#include "history-store.h"
#include "sensor-loop.h"

static const char *me = "thermel-chart";

// One colour a station sensor, told apart on a phone and by most colour-blind eyes.
static const char *const colours[sensor_count] = {"1F77B4", "D62728", "2CA02C", "FF7F0E",
                                                  "9467BD", "8C564B", "E377C2", "17BECF"};
// The picture, for a phone's screen held either way: pixels and points.
constexpr int chart_width = 1000;
constexpr int chart_height = 640;

// A text as rrdgraph's legend shows it as written. Its parser takes ":" for a separator unless
// escaped as "\:" (and eats only the backslash right before a colon); "\t" anywhere becomes a
// tab, kept apart here by a WORD JOINER (U+2060, drawn as nothing); and a backslash and a
// letter at the very end are a control code (an unknown one fails the whole chart), so the
// text ends with rrdgraph's own no-op code, "\.".
static std::string legend_text(const std::string &text)
{
    std::string out;
    for (size_t n = 0; n < text.size(); ++n) {
        if (text[n] == ':')
            out += '\\';
        out += text[n];
        if (text[n] == '\\' && n + 1 < text.size() && text[n + 1] == 't')
            out += "\u2060";
    }
    return out + "\\.";
}

// The history's path in a DEF: only its colons are escaped there.
static std::string def_path(const std::string &path)
{
    std::string out;
    for (char c : path) {
        if (c == ':')
            out += '\\';
        out += c;
    }
    return out;
}

// The time axis of a period, labelled sparsely enough for a phone.
static std::string x_grid(const std::string &period)
{
    if (period == "6h")
        return "MINUTE:15:HOUR:1:HOUR:1:0:%H:%M";
    if (period == "24h")
        return "HOUR:1:HOUR:6:HOUR:3:0:%H:%M";
    if (period == "7d")
        return "HOUR:6:DAY:1:DAY:1:86400:%a %d";
    if (period == "30d")
        return "DAY:1:WEEK:1:WEEK:1:604800:%d %b";
    return "MONTH:1:MONTH:1:MONTH:2:2592000:%b %Y";
}

static std::string number(double value)
{
    if (std::isnan(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The rows of one consolidation function of the history in a period, as rrd_fetch gives them:
// row k ends at start + (k + 1) * step and holds the data sources in the order of names. The
// last row can end after the end asked for: rrd_fetch rounds the end up to the next step.
struct Fetched {
    time_t start = 0, end = 0;
    unsigned long step = 0;
    std::vector<std::string> names;
    std::vector<rrd_value_t> values;
    size_t rows() const { return names.empty() ? 0 : values.size() / names.size(); }
    time_t row_end(size_t row) const { return start + static_cast<time_t>((row + 1) * step); }
    // The column of a sensor's data source ("s3"), or -1 in a file without it.
    long column(int sensor) const
    {
        for (size_t n = 0; n < names.size(); ++n)
            if (names[n] == "s" + std::to_string(sensor))
                return static_cast<long>(n);
        return -1;
    }
};

// Fetches the period (start, end] of the history; "" or librrd's error.
static std::string fetch(const std::string &history, time_t start, time_t end, Fetched &fetched)
{
    unsigned long step = 0, count = 0;
    char **names = nullptr;
    rrd_value_t *data = nullptr;
    rrd_clear_error();
    if (rrd_fetch_r(history.c_str(), "AVERAGE", &start, &end, &step, &count, &names, &data) != 0) {
        const std::string error = rrd_test_error() ? rrd_get_error() : "unknown error";
        rrd_clear_error();
        return error;
    }
    fetched.start = start;
    fetched.end = end;
    fetched.step = step;
    for (unsigned long n = 0; n < count; ++n) {
        fetched.names.emplace_back(names[n]);
        rrd_freemem(names[n]);
    }
    rrd_freemem(names);
    const size_t rows = step == 0 ? 0 : static_cast<size_t>((end - start) / static_cast<time_t>(step));
    fetched.values.assign(data, data + rows * count);
    rrd_freemem(data);
    return "";
}

// A spreadsheet's CSV of the averages of the period (start, end]: local time, then one column a
// sensor, empty where unknown. "" when it cannot be made, said on standard error.
static std::string csv_of(const std::string &history, const std::vector<int> &chosen, time_t start, time_t end)
{
    Fetched fetched;
    if (const std::string error = fetch(history, start, end, fetched); !error.empty()) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", me, history.c_str(), error.c_str());
        return "";
    }
    std::vector<long> columns;
    std::string text = "time";
    for (int i : chosen) {
        columns.push_back(fetched.column(i));
        if (columns.back() < 0) {
            std::fprintf(stderr, "%s: cannot read %s: it holds no data source s%d (not thermel's layout)\n", me,
                         history.c_str(), i);
            return "";
        }
        text += ",\"";
        for (const char *c = sensors[i].name; *c != '\0'; ++c)
            text += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        text += '"';
    }
    text += '\n';
    for (size_t row = 0; row < fetched.rows(); ++row) {
        const time_t at = fetched.row_end(row);
        if (at <= start || at > end)
            continue;
        char when[32];
        tm local{};
        localtime_r(&at, &local);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        text += when;
        for (long column : columns) {
            const double value = fetched.values[row * fetched.names.size() + static_cast<size_t>(column)];
            text += "," + (std::isnan(value) ? std::string() : number(value));
        }
        text += '\n';
    }
    return text;
}

// Which sensors have a reading in the period (start, end], so that a legend never says "nan":
// those with a known row that ends inside it, which are the rows rrdgraph takes as well.
static std::vector<bool> with_readings(const std::string &history, time_t start, time_t end)
{
    std::vector<bool> found(sensor_count, false);
    Fetched fetched;
    if (!fetch(history, start, end, fetched).empty())
        return std::vector<bool>(sensor_count, true);  // the chart itself will say what is wrong
    for (int i = 0; i < sensor_count; ++i) {
        const long column = fetched.column(i);
        for (size_t row = 0; column >= 0 && row < fetched.rows() && !found[static_cast<size_t>(i)]; ++row)
            found[static_cast<size_t>(i)] = fetched.row_end(row) > start && fetched.row_end(row) <= end &&
                                            !std::isnan(fetched.values[row * fetched.names.size() + static_cast<size_t>(column)]);
    }
    return found;
}

// Seconds since the epoch, as --end takes them: digits only, from 2001-09-09 (librrd reads a
// time of fewer than 9 digits as a date, not as seconds) to the end of 9999; -1 for anything
// else.
static long long end_seconds(const std::string &text)
{
    constexpr long long earliest = 1000000000LL, latest = 253402300799LL;  // 9999-12-31 23:59:59 UTC
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long long seconds = std::stoll(text);
    return seconds >= earliest && seconds <= latest ? seconds : -1;
}

int main(int argc, char **argv)
{
    std::string period = "24h", output = "-", history;
    bool svg = false, csv = false, summary = false;
    time_t end = std::time(nullptr);
    std::vector<std::string> words;
    for (int n = 1; n < argc; ++n) {
        const std::string argument = argv[n];
        const bool valued = argument == "--period" || argument == "--output" || argument == "-o" ||
                            argument == "--end" || argument == "--history";
        if (valued && n + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", me, argument.c_str());
            return 2;
        }
        if (argument == "--period")
            period = argv[++n];
        else if (argument == "--output" || argument == "-o")
            output = argv[++n];
        else if (argument == "--end") {
            const long long seconds = end_seconds(argv[++n]);
            if (seconds < 0) {
                std::fprintf(stderr, "%s: --end takes seconds since the epoch from 1000000000 (2001) to 253402300799 (9999): %s\n",
                             me, argv[n]);
                return 2;
            }
            end = static_cast<time_t>(seconds);
        }
        else if (argument == "--history")
            history = argv[++n];
        else if (argument == "--svg")
            svg = true;
        else if (argument == "--csv")
            csv = true;
        else if (argument == "--summary")
            summary = true;
        else if (argument.starts_with("-") && argument != "-") {
            std::fprintf(stderr,
                         "usage: %s [--period 6h|24h|7d|30d|1y] [--output FILE] [--svg] [--csv] [--summary] "
                         "[--end SECONDS] [--history FILE] [SENSOR...]\n", me);
            return 2;
        } else
            words.push_back(argument);
    }
    // thermel.ini lies beside the program, or beside the file that a link in /usr/bin names.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos || access((std::filesystem::path(program).parent_path() / "thermel.ini").c_str(), R_OK) != 0) {
        std::error_code error;
        const auto real = std::filesystem::canonical("/proc/self/exe", error);
        if (!error)
            program = real.string();
    }
    if (load_settings(program.c_str()) != 0)
        return 1;
    read_sensor_settings();
    const long seconds = period_seconds(period);
    if (seconds == 0) {
        std::fprintf(stderr, "%s: no period %s: the periods are %s\n", me, period.c_str(), known_periods().c_str());
        return 2;
    }
    std::vector<int> chosen;
    for (const std::string &word : words) {
        const int sensor = sensor_named(word);
        if (sensor < 0) {
            std::fprintf(stderr, "%s: no sensor %s: the sensors are %s\n", me, word.c_str(),
                         known_sensors().empty() ? "none: no section of thermel.ini has a name" : known_sensors().c_str());
            return 2;
        }
        chosen.push_back(sensor);
    }
    if (words.empty())
        for (int i = 0; i < sensor_count; ++i)
            if (sensors[i].name != nullptr)
                chosen.push_back(i);
    if (chosen.empty()) {
        std::fprintf(stderr, "%s: no sensor to draw: no section of thermel.ini has a name\n", me);
        return 2;
    }
    if (history.empty())
        history = readable_history();
    if (access(history.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", me, history.c_str(), std::strerror(errno));
        return 1;
    }
    const time_t start = end - seconds;

    if (csv) {
        // Made whole before the file is opened: a failure leaves the last good file, as a chart's
        // does.
        const std::string text = csv_of(history, chosen, start, end);
        if (text.empty())
            return 1;
        FILE *out = output == "-" ? stdout : std::fopen(output.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", me, output.c_str(), std::strerror(errno));
            return 1;
        }
        bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        written = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", me, output.c_str(), std::strerror(errno));
            return 1;
        }
        return 0;
    }

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::vector<std::string> arguments = {
        "graph", output, "--imgformat", svg ? "SVG" : "PNG", "--start", std::to_string(start), "--end", std::to_string(end),
        "--width", std::to_string(chart_width), "--height", std::to_string(chart_height), "--full-size-mode",
        "--title", "Temperatures of the last " + period + (host[0] != '\0' ? std::string(" \u00b7 ") + host : ""),
        "--vertical-label", "\u00b0C", "--font", "DEFAULT:14:DejaVu Sans", "--font", "TITLE:18:DejaVu Sans",
        "--font", "AXIS:14:DejaVu Sans", "--font", "LEGEND:16:DejaVu Sans", "--font", "UNIT:14:DejaVu Sans",
        "--color", "BACK#FFFFFF", "--color", "CANVAS#FFFFFF", "--color", "SHADEA#FFFFFF", "--color", "SHADEB#FFFFFF",
        "--color", "FRAME#FFFFFF", "--color", "ARROW#666666", "--color", "GRID#E0E0E0", "--color", "MGRID#BDBDBD",
        "--border", "0", "--slope-mode", "--alt-autoscale", "--left-axis-format", "%.0lf",
        "--tabwidth", "60", "--disable-rrdtool-tag", "--x-grid", x_grid(period)};
    // Short periods read the readings themselves; longer ones the minima and maxima kept per
    // 10 minutes or per hour, so that no short peak is lost to an average.
    const bool short_period = seconds <= 2 * 86400;
    const std::vector<Crossing> crossings = read_crossings(crossings_file(stored_history()));
    const std::string file = def_path(history);
    const std::vector<bool> read = with_readings(history, start, end);
    int prints = 0;
    for (int i : chosen) {
        const std::string ds = "s" + std::to_string(i);
        const std::string colour = std::string("#") + colours[i];
        arguments.push_back("DEF:" + ds + "=" + file + ":" + ds + ":AVERAGE");
        // rrdgraph thins the rows out to the picture's columns: the extremes by their own
        // function, so that no peak is averaged away.
        arguments.push_back("DEF:" + ds + "lo=" + file + ":" + ds + (short_period ? ":AVERAGE" : ":MIN") + ":reduce=MIN");
        arguments.push_back("DEF:" + ds + "hi=" + file + ":" + ds + (short_period ? ":AVERAGE" : ":MAX") + ":reduce=MAX");
        arguments.push_back("VDEF:" + ds + "min=" + ds + "lo,MINIMUM");
        arguments.push_back("VDEF:" + ds + "avg=" + ds + ",AVERAGE");
        arguments.push_back("VDEF:" + ds + "max=" + ds + "hi,MAXIMUM");
        arguments.push_back("LINE3:" + ds + colour + ":" + legend_text(sensors[i].name));
        if (read[static_cast<size_t>(i)]) {
            arguments.push_back("GPRINT:" + ds + "min:min %5.1lf");
            arguments.push_back("GPRINT:" + ds + "avg:avg %5.1lf");
            arguments.push_back("GPRINT:" + ds + "max:max %5.1lf\\l");
        } else {
            arguments.push_back("COMMENT:no reading in this period\\l");
        }
        if (summary) {
            arguments.push_back("PRINT:" + ds + "min:%.1lf");
            arguments.push_back("PRINT:" + ds + "avg:%.1lf");
            arguments.push_back("PRINT:" + ds + "max:%.1lf");
            prints += 3;
        }
        std::string thresholds;
        for (const Entry &entry : sensors[i].entries) {
            const double celsius = entry.threshold / 10.0;
            const std::string label = std::string(entry.rise ? "\u25b2 " : "\u25bc ") + number(celsius) + "\u00b0";
            arguments.push_back("HRULE:" + number(celsius) + colour + "B0:" + legend_text(label) + ":dashes=10,6");
        }
        if (!sensors[i].entries.empty())
            arguments.push_back("COMMENT:\\l");
        for (const Crossing &crossing : crossings)
            if (crossing.sensor == i && crossing.at > start && crossing.at <= end)
                arguments.push_back("VRULE:" + std::to_string(static_cast<long long>(crossing.at)) + colour +
                                    "::dashes=3,4");
    }
    if (!crossings.empty())
        arguments.push_back("COMMENT:dotted upright lines\\: the notified crossings\\l");
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    rrd_clear_error();
    optind = 0;
    rrd_info_t *info = rrd_graph_v(static_cast<int>(pointers.size()), pointers.data());
    if (info == nullptr || rrd_test_error()) {
        std::fprintf(stderr, "%s: cannot draw %s from %s: %s\n", me, output.c_str(), history.c_str(),
                     rrd_test_error() ? rrd_get_error() : "unknown error");
        if (info != nullptr)
            rrd_info_free(info);
        return 1;
    }
    // To standard output, librrd hands the picture back instead of writing it.
    for (rrd_info_t *item = info; output == "-" && item != nullptr; item = item->next) {
        if (std::strcmp(item->key, "image") == 0 && item->type == RD_I_BLO &&
            std::fwrite(item->value.u_blo.ptr, 1, item->value.u_blo.size, stdout) != item->value.u_blo.size) {
            std::fprintf(stderr, "%s: cannot write the chart: %s\n", me, std::strerror(errno));
            rrd_info_free(info);
            return 1;
        }
    }
    if (summary) {
        std::vector<std::string> printed(static_cast<size_t>(prints), "-");
        for (rrd_info_t *item = info; item != nullptr; item = item->next) {
            const std::string key = item->key;
            if (key.starts_with("print[") && item->type == RD_I_STR) {
                const size_t index = std::strtoul(key.c_str() + 6, nullptr, 10);
                if (index < printed.size())
                    printed[index] = std::strstr(item->value.u_str, "nan") != nullptr ? "-" : item->value.u_str;
            }
        }
        size_t at = 0;
        for (int i : chosen) {
            std::printf("%d\t%s\t%s\t%s\t%s\n", i, sensors[i].name, printed[at].c_str(), printed[at + 1].c_str(),
                        printed[at + 2].c_str());
            at += 3;
        }
    }
    rrd_info_free(info);
    return 0;
}
