// thermel-chart: draws the history of the readings of a period as PNG or SVG, or writes it as
// CSV, for a web page, a mail, a cron job or the bot's /chart.
//
//   thermel-chart [--period 6h|24h|7d|30d|1y] [--output FILE] [--svg] [--csv] [--summary]
//                 [--end SECONDS | --day YYYY-MM-DD] [--history FILE] [SENSOR...]
//
// Every named sensor of thermel.ini (found beside this program, or beside the file it links
// to), or the ones given by name, name prefix or number: each its line in its own colour,
// named in the legend with its minimum, average and maximum and its thresholds; the thresholds
// as dashed lines of its colour; the notified crossings as thin vertical lines; gaps as gaps.
// The picture's words are German, as all that reaches a chat. --day draws a local day from
// midnight to midnight. --output - (the default) writes to standard output. --summary prints
// one line a sensor on standard output after the chart: number, name, then minimum, average
// and maximum of the period, its last reading and the end of that reading's step in seconds,
// "-" where it has none, separated by tabs. Exit status 1: thermel.ini or the history cannot
// be read, or the chart cannot be written; 2: usage, an unknown sensor or period (said in one
// line that names the known ones).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <rrd.h>

#include "command-line.h"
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
// text ends with a code of ours: code, or rrdgraph's own no-op, "\.".
static std::string legend_text(const std::string &text, char code = '.')
{
    std::string out;
    for (size_t n = 0; n < text.size(); ++n) {
        if (text[n] == ':')
            out += '\\';
        out += text[n];
        if (text[n] == '\\' && n + 1 < text.size() && text[n + 1] == 't')
            out += "\u2060";
    }
    return out + '\\' + code;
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

// The time axis of a period ("day": of a day of --day), labelled sparsely enough for a phone,
// in numbers that read alike in German.
static std::string x_grid(const std::string &period)
{
    if (period == "6h")
        return "MINUTE:15:HOUR:1:HOUR:1:0:%H:%M";
    if (period == "24h" || period == "day")
        return "HOUR:1:HOUR:6:HOUR:3:0:%H:%M";
    if (period == "7d")
        return "HOUR:6:DAY:1:DAY:1:86400:%d.%m.";
    if (period == "30d")
        return "DAY:1:WEEK:1:WEEK:1:604800:%d.%m.";
    return "MONTH:1:MONTH:1:MONTH:2:2592000:%m.%Y";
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

// Fetches the period (start, end] of the history from the archive whose step comes nearest
// step (0: the finest that covers the period); "" or librrd's error.
static std::string fetch(const std::string &history, time_t start, time_t end, unsigned long step, Fetched &fetched)
{
    unsigned long count = 0;
    char **names = nullptr;
    rrd_value_t *data = nullptr;
    // A poll's update holds the file for a moment: it is waited for.
    const std::string error = while_locked([&] {
        return rrd_fetch_r(history.c_str(), "AVERAGE", &start, &end, &step, &count, &names, &data);
    });
    if (!error.empty())
        return error;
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
    if (const std::string error = fetch(history, start, end, 0, fetched); !error.empty()) {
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

// What a sensor's line shows of the period (start, end]: whether it has a reading there, its
// lowest and highest value, and its last one with the time its row ends. Read from the rows
// that end inside the period, which are the ones rrdgraph draws, of the archive rrdgraph takes
// for a chart of chart_width columns.
struct Seen {
    bool read = false;
    double low = NAN, high = NAN, last = NAN;
    time_t last_at = 0;
};
static std::vector<Seen> seen_in(const std::string &history, time_t start, time_t end)
{
    std::vector<Seen> seen(sensor_count);
    Fetched fetched;
    if (!fetch(history, start, end, static_cast<unsigned long>((end - start) / chart_width), fetched).empty())
        return seen;  // the chart itself will say what is wrong
    for (int i = 0; i < sensor_count; ++i) {
        const long column = fetched.column(i);
        Seen &sensor = seen[static_cast<size_t>(i)];
        for (size_t row = 0; column >= 0 && row < fetched.rows(); ++row) {
            const double value = fetched.values[row * fetched.names.size() + static_cast<size_t>(column)];
            if (fetched.row_end(row) <= start || fetched.row_end(row) > end || std::isnan(value))
                continue;
            sensor.low = sensor.read ? std::min(sensor.low, value) : value;
            sensor.high = sensor.read ? std::max(sensor.high, value) : value;
            sensor.read = true;
            sensor.last = value;
            sensor.last_at = fetched.row_end(row);
        }
    }
    return seen;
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

// The local day DATE (YYYY-MM-DD, a year from 2002 to 9999) as its period from midnight to
// midnight, 23, 24 or 25 hours long; false for anything else.
static bool day_period(const std::string &text, time_t &start, time_t &end)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        (text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2)).find_first_not_of("0123456789") != std::string::npos)
        return false;
    tm day{};
    day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    day.tm_mday = std::stoi(text.substr(8, 2));
    day.tm_isdst = -1;
    tm next = day;
    next.tm_mday += 1;
    const int year = day.tm_year, month = day.tm_mon, date = day.tm_mday;
    start = std::mktime(&day);
    end = std::mktime(&next);
    // mktime moves a 30 February on to March: such a day is none.
    return start != -1 && end != -1 && day.tm_year == year && day.tm_mon == month && day.tm_mday == date &&
           year + 1900 >= 2002;
}

// The picture's German words. Weekdays by hand: the Pi may have no German locale.
static const char *const weekdays[] = {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};

static std::string local_time(time_t at, const char *format)
{
    tm local{};
    localtime_r(&at, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

static std::string period_words(const std::string &period)
{
    if (period == "6h")
        return "der letzten 6 Stunden";
    if (period == "24h")
        return "der letzten 24 Stunden";
    if (period == "7d")
        return "der letzten 7 Tage";
    if (period == "30d")
        return "der letzten 30 Tage";
    return "des letzten Jahres";
}

// The value axis: from lower to upper in steps of step degrees, labelled at each step with one
// decimal, so that no two labels read alike. It holds low and high with a fifth of a step to
// spare, spans at least a degree, and has at most 7 steps between the values.
struct Axis {
    double lower, upper, step;
};
static Axis value_axis(double low, double high)
{
    if (high - low < 1.0) {
        const double middle = (low + high) / 2;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    double step = 0.1;
    for (double candidate : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0}) {
        step = candidate;
        if (std::ceil(high / step) - std::floor(low / step) <= 7)
            break;
    }
    Axis axis{std::floor(low / step) * step, std::ceil(high / step) * step, step};
    if (low - axis.lower < step / 5)
        axis.lower -= step;
    if (axis.upper - high < step / 5)
        axis.upper += step;
    return axis;
}

// A sensor's thresholds, each value once: the legend's list ("▲ 25.0 · ▼ 23.0 °C"; more than
// three of a direction as their span and count, "▲ 22.0 bis 28.0 (5)"), and every value.
static std::string threshold_list(const Sensor &sensor, std::vector<double> &values)
{
    std::string list;
    for (const bool rise : {true, false}) {
        std::vector<double> found;
        for (const Entry &entry : sensor.entries)
            if (entry.rise == rise && std::find(found.begin(), found.end(), entry.threshold / 10.0) == found.end())
                found.push_back(entry.threshold / 10.0);
        if (found.empty())
            continue;
        values.insert(values.end(), found.begin(), found.end());
        std::sort(found.begin(), found.end());
        const std::string arrow = rise ? "\u25b2 " : "\u25bc ";
        list += list.empty() ? "" : " \u00b7 ";
        if (found.size() > 3) {
            list += arrow + number(found.front()) + " bis " + number(found.back()) + " (" + std::to_string(found.size()) + ")";
            continue;
        }
        for (size_t n = 0; n < found.size(); ++n)
            list += (n == 0 ? "" : " \u00b7 ") + arrow + number(found[n]);
    }
    return list.empty() ? "" : list + " \u00b0C";
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "[--period 6h|24h|7d|30d|1y] [--output FILE] [--svg]\n"
                "       [--csv] [--summary] [--end SECONDS | --day YYYY-MM-DD] [--history FILE]\n"
                "       [SENSOR...]",
    .about = "Draws the history of thermel's readings of a period as PNG or SVG, or writes it\n"
             "as CSV: every named sensor of thermel.ini, or each SENSOR, by number, name or\n"
             "its start.\n",
    .options_help = "  --period PERIOD    6h, 24h (the default), 7d, 30d or 1y, ending now\n"
                    "  -o, --output FILE  where it goes; - (the default) is standard output\n"
                    "  --svg              SVG instead of PNG\n"
                    "  --csv              the period's readings as CSV instead of a chart\n"
                    "  --summary          each sensor's minimum, average and maximum after the chart\n"
                    "  --end SECONDS      the period ends then (seconds since the epoch), not now\n"
                    "  --day YYYY-MM-DD   the local day from midnight to midnight, as the period\n"
                    "  --history FILE     another history file\n",
    .page = "thermel-chart(1)",
    .options = {{"period", required_argument, nullptr, 'p'}, {"output", required_argument, nullptr, 'o'},
                {"svg", no_argument, nullptr, 's'}, {"csv", no_argument, nullptr, 'c'},
                {"summary", no_argument, nullptr, 'S'}, {"end", required_argument, nullptr, 'e'},
                {"day", required_argument, nullptr, 'd'},
                {"history", required_argument, nullptr, 'H'}},
    .short_options = "o:",
    .most_operands = -1,
};

int main(int argc, char **argv)
{
    std::string period = "24h", output = "-", history;
    bool svg = false, csv = false, summary = false, period_given = false, end_given = false;
    time_t end = std::time(nullptr), start = 0;
    std::string day, end_text;
    std::vector<std::string> words;
    const auto take = [&](int key, const char *value) {
        switch (key) {
        case 'p': period = value; period_given = true; break;
        case 'o': output = value; break;
        case 'e': end_text = value; end_given = true; break;
        case 'd': day = value; break;
        case 'H': history = value; break;
        case 's': svg = true; break;
        case 'c': csv = true; break;
        default: summary = true;
        }
    };
    if (const int status = read_command_line(argc, argv, command_line, take, words); status >= 0)
        return status;
    if (!day.empty() && !day_period(day, start, end)) {
        std::fprintf(stderr, "%s: --day takes a date from 2002-01-01 to 9999-12-31 (YYYY-MM-DD): %s\n", me, day.c_str());
        return 2;
    }
    if (end_given) {
        const long long seconds = end_seconds(end_text);
        if (seconds < 0) {
            std::fprintf(stderr, "%s: --end takes seconds since the epoch from 1000000000 (2001) to 253402300799 (9999): %s\n",
                         me, end_text.c_str());
            return 2;
        }
        end = static_cast<time_t>(seconds);
    }
    if (!day.empty() && (period_given || end_given)) {
        std::fprintf(stderr, "%s: --day is a period of its own: it takes no --period or --end\n", me);
        return 2;
    }
    // thermel.ini lies beside the program, or beside the file that a link in /usr/bin names.
    const std::string program = program_path(argv[0], R_OK);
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
    if (day.empty())
        start = end - seconds;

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
    const std::string title =
        "Temperaturen " +
        (day.empty() ? period_words(period) : std::string("am ") + weekdays[std::stoi(local_time(start, "%w"))] + ", " + local_time(start, "%d.%m.%Y")) +
        (host[0] != '\0' ? std::string(" \u00b7 ") + host : "");
    std::vector<std::string> arguments = {
        "graph", output, "--imgformat", svg ? "SVG" : "PNG", "--start", std::to_string(start), "--end", std::to_string(end),
        "--width", std::to_string(chart_width), "--height", std::to_string(chart_height), "--full-size-mode",
        "--title", title, "--font", "DEFAULT:14:DejaVu Sans", "--font", "TITLE:18:DejaVu Sans",
        "--font", "AXIS:14:DejaVu Sans", "--font", "LEGEND:16:DejaVu Sans", "--font", "UNIT:14:DejaVu Sans",
        "--color", "BACK#FFFFFF", "--color", "CANVAS#FFFFFF", "--color", "SHADEA#FFFFFF", "--color", "SHADEB#FFFFFF",
        "--color", "FRAME#FFFFFF", "--color", "GRID#E0E0E0", "--color", "MGRID#BDBDBD",
        "--border", "0", "--slope-mode", "--tabwidth", "60", "--disable-rrdtool-tag"};
    const std::vector<Seen> seen = seen_in(history, start, end);
    double low = INFINITY, high = -INFINITY;
    std::vector<std::string> lists;
    for (int i : chosen) {
        std::vector<double> values;
        lists.push_back(threshold_list(sensors[i], values));
        if (seen[static_cast<size_t>(i)].read) {
            low = std::min(low, seen[static_cast<size_t>(i)].low);
            high = std::max(high, seen[static_cast<size_t>(i)].high);
        }
        for (double value : values) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    const bool empty = std::none_of(chosen.begin(), chosen.end(), [&](int i) { return seen[static_cast<size_t>(i)].read; });
    const std::string file = def_path(history);
    if (empty) {
        // Nothing to draw: no axes, and the picture says so in its middle, above the sensors'
        // names. The empty lines put it there: the legend takes the lower half.
        arguments.insert(arguments.end(), {"--x-grid", "none", "--y-grid", "none", "--color", "ARROW#FFFFFF", "--color",
                                           "AXIS#FFFFFF", "--lower-limit", "0", "--upper-limit", "1", "--rigid"});
        arguments.push_back("COMMENT:Keine Messung in diesem Zeitraum\\c");
        arguments.push_back("COMMENT:" + legend_text(local_time(start, "%d.%m.%Y %H:%M") + " bis " +
                                                     local_time(end, "%d.%m.%Y %H:%M"), 'c'));
        for (int n = 0; n < 8; ++n)
            arguments.push_back("COMMENT: \\l");
        for (int i : chosen) {
            const std::string ds = "s" + std::to_string(i);
            arguments.push_back("DEF:" + ds + "=" + file + ":" + ds + ":AVERAGE");
            arguments.push_back("LINE3:" + ds + "#" + colours[i] + ":" + legend_text(" " + std::string(sensors[i].name)));
        }
        arguments.push_back("COMMENT:\\c");
    } else {
        const Axis axis = value_axis(low, high);
        arguments.insert(arguments.end(), {"--x-grid", x_grid(day.empty() ? period : "day"), "--color", "ARROW#FFFFFF",
                                           "--vertical-label", "\u00b0C", "--lower-limit", number(axis.lower),
                                           "--upper-limit", number(axis.upper), "--rigid", "--right-axis", "1:0", "--right-axis-format", "%.1lf", "--y-grid",
                                           number(axis.step) + ":1", "--left-axis-format", "%.1lf", "--units-exponent", "0"});
    }
    // Short periods read the readings themselves; longer ones the minima and maxima kept per
    // 10 minutes or per hour, so that no short peak is lost to an average.
    const bool short_period = end - start <= 2 * 86400;
    const std::vector<Crossing> crossings = read_crossings(crossings_file(stored_history()));
    bool crossed = false;
    int prints = 0;
    for (size_t n = 0; n < chosen.size() && !empty; ++n) {
        const int i = chosen[n];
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
        // Up to four sensors: a legend line each, its figures, then its thresholds. More: two
        // sensors a line with their minimum and maximum, so that the plot keeps half the
        // picture; their thresholds are the dashed lines of their colour, read on the axes.
        // \g joins an element to the next without rrdgraph's wide gap: its own text spaces them.
        const bool pairs = chosen.size() > 4;
        const std::string &list = pairs ? std::string() : lists[n];
        const bool line_ends = !pairs || n % 2 == 1 || n + 1 == chosen.size();
        const std::string last_code = list.empty() ? (line_ends ? "\\l" : "") : "\\g";
        arguments.push_back("LINE3:" + ds + colour + ":" + legend_text(" " + std::string(sensors[i].name), 'g'));
        if (!seen[static_cast<size_t>(i)].read)
            arguments.push_back("COMMENT:  keine Messung" + last_code);
        else if (pairs) {
            arguments.push_back("GPRINT:" + ds + "min:  %.1lf\\g");
            arguments.push_back("GPRINT:" + ds + "max: bis %.1lf \u00b0C" + last_code);
        } else {
            arguments.push_back("GPRINT:" + ds + "min:  min %.1lf\\g");
            arguments.push_back("GPRINT:" + ds + "avg: \u00b7 \u00d8 %.1lf\\g");
            arguments.push_back("GPRINT:" + ds + "max: \u00b7 max %.1lf \u00b0C" + last_code);
        }
        if (!list.empty())
            arguments.push_back("COMMENT:     " + legend_text(list, 'l'));
        else if (!line_ends)
            arguments.push_back("COMMENT:    ");
        if (summary) {
            arguments.push_back("PRINT:" + ds + "min:%.1lf");
            arguments.push_back("PRINT:" + ds + "avg:%.1lf");
            arguments.push_back("PRINT:" + ds + "max:%.1lf");
            prints += 3;
        }
        std::vector<double> values;
        threshold_list(sensors[i], values);
        for (double value : values)
            arguments.push_back("HRULE:" + number(value) + colour + "B0::dashes=10,6");
        for (const Crossing &crossing : crossings)
            if (crossing.sensor == i && crossing.at > start && crossing.at <= end) {
                arguments.push_back("VRULE:" + std::to_string(static_cast<long long>(crossing.at)) + colour +
                                    "::dashes=3,4");
                crossed = true;
            }
    }
    if (crossed)
        arguments.push_back("COMMENT:senkrecht gepunktet\\: die gemeldeten Schwellen\u00fcberg\u00e4nge\\l");
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(argument.data());
    rrd_info_t *info = nullptr;
    const std::string error = while_locked([&] {
        optind = 0;  // rrd_graph_v reads its arguments with getopt
        info = rrd_graph_v(static_cast<int>(pointers.size()), pointers.data());
        if (info != nullptr && !rrd_test_error())
            return 0;
        if (info != nullptr)
            rrd_info_free(info);
        info = nullptr;
        return -1;
    });
    if (!error.empty()) {
        std::fprintf(stderr, "%s: cannot draw %s from %s: %s\n", me, output.c_str(), history.c_str(), error.c_str());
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
            const Seen &last = seen[static_cast<size_t>(i)];
            const bool read = last.read && !empty && printed[at] != "-";
            std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", i, sensors[i].name, read ? printed[at].c_str() : "-",
                        read ? printed[at + 1].c_str() : "-", read ? printed[at + 2].c_str() : "-",
                        read ? number(last.last).c_str() : "-",
                        read ? std::to_string(static_cast<long long>(last.last_at)).c_str() : "-");
            at += empty ? 0 : 3;
        }
    }
    rrd_info_free(info);
    return 0;
}
