// The readings export: thermel's state as Prometheus metrics in a text file, for the node
// exporter's textfile collector.
//
// The file is in Prometheus' text exposition format, version 0.0.4: for every family a "# HELP"
// and a "# TYPE" line, then its samples, "name{label="value",...} value", without timestamps.
// Temperatures are in degrees Celsius, times in seconds since the epoch.
#include "export.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "poll-state.h"
#include "sensor-loop.h"

std::string export_path;

static const char *const version = THERMEL_VERSION;
static std::string temporary_path;  // beside the file, in the same file system, not *.prom
static std::string fixed;           // the families that do not change while thermel runs
static std::string labels[sensor_count];  // sensor="i",name="NAME" of each watched sensor
static std::string values;          // room for the values of one poll, made at start
static std::vector<iovec> parts;    // the file of one poll, for writev
static bool failing = false;        // the last write failed, and that has been said

// A label value with \, " and line feeds escaped, as the format wants.
static void append_label_value(std::string &out, const char *value)
{
    for (const char *c = value; *c != '\0'; ++c) {
        if (*c == '\\')
            out += "\\\\";
        else if (*c == '"')
            out += "\\\"";
        else if (*c == '\n')
            out += "\\n";
        else
            out += *c;
    }
}

// The digits of value at out; returns the end. Two digits at a time: this runs for every value
// of every poll.
static char *put_number(char *out, unsigned long long value)
{
    static constexpr auto pairs = [] {
        std::array<char, 200> table{};
        for (int n = 0; n < 100; ++n) {
            table[2 * n] = static_cast<char>('0' + n / 10);
            table[2 * n + 1] = static_cast<char>('0' + n % 10);
        }
        return table;
    }();
    char digits[20];
    char *const end = digits + sizeof digits;
    char *first = end;
    for (; value >= 100; value /= 100) {
        first -= 2;
        std::memcpy(first, &pairs[2 * (value % 100)], 2);
    }
    if (value >= 10) {
        first -= 2;
        std::memcpy(first, &pairs[2 * value], 2);
    } else {
        *--first = static_cast<char>('0' + value);
    }
    while (first < end)
        *out++ = *first++;
    return out;
}

static char *put_celsius(char *out, int temp10)
{
    if (temp10 < 0) {
        *out++ = '-';
        temp10 = -temp10;
    }
    out = put_number(out, static_cast<unsigned>(temp10 / 10));
    *out++ = '.';
    *out++ = static_cast<char>('0' + temp10 % 10);
    return out;
}

static void append_number(std::string &out, unsigned long long value)
{
    char digits[24];
    out.append(digits, static_cast<size_t>(put_number(digits, value) - digits));
}

// temp10 as degrees Celsius: 255 is 25.5, -5 is -0.5.
static void append_celsius(std::string &out, int temp10)
{
    char digits[24];
    out.append(digits, static_cast<size_t>(put_celsius(digits, temp10) - digits));
}

static void append_family(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A family of one sample without labels.
static void append_single(std::string &out, const char *name, const char *type, const char *help,
                          unsigned long long value)
{
    append_family(out, name, type, help);
    out += name;
    out += ' ';
    append_number(out, value);
    out += '\n';
}

// The file's part that changes from poll to poll, as pieces of text prepared at start, each but
// the headers followed by one value and a line feed.
enum class Value { none, reading, simulated_reading, read_at, reference, last_poll, last_reading, count };
struct Piece {
    std::string text;                // "# HELP ...\n# TYPE ...\n", or a sample up to its value
    Value value;
    int sensor = -1;                 // the sensor whose value it is
    const uint64_t *count = nullptr; // for Value::count
};
static std::vector<Piece> pieces;

static void add_header(const char *name, const char *type, const char *help)
{
    Piece piece{"", Value::none};
    append_family(piece.text, name, type, help);
    pieces.push_back(piece);
}

// A family with one sample for each watched sensor, labelled with it.
static void add_sensor_family(const char *name, const char *help, Value value, const char *more_labels)
{
    add_header(name, "gauge", help);
    for (int i = 0; i < sensor_count; ++i) {
        if (!labels[i].empty())
            pieces.push_back({std::string(name) + "{" + labels[i] + more_labels, value, i});
    }
}

static void add_single(const char *name, const char *type, const char *help, Value value,
                       const uint64_t *count = nullptr)
{
    Piece piece{"", value, -1, count};
    append_family(piece.text, name, type, help);
    piece.text += name;
    piece.text += ' ';
    pieces.push_back(piece);
}

void init_export()
{
    export_path = iniparser_getstring(pINI, "EXPORT:textfile", "");
    if (export_path.empty())
        return;
    temporary_path = export_path + ".tmp";

    for (int i = 0; i < sensor_count; ++i) {
        if (sensors[i].name == nullptr)
            continue;
        labels[i] = "sensor=\"" + std::to_string(i) + "\",name=\"";
        append_label_value(labels[i], sensors[i].name);
        labels[i] += '"';
    }

    fixed.clear();
    append_family(fixed, "thermel_build_info", "gauge", "thermel's version, in the label version; always 1.");
    fixed += "thermel_build_info{version=\"";
    fixed += version;
    fixed += "\"} 1\n";
    append_single(fixed, "thermel_start_time_seconds", "gauge", "When thermel started, in seconds since the epoch.",
                  static_cast<unsigned long long>(std::time(nullptr)));
    append_single(fixed, "thermel_poll_cycle_seconds", "gauge", "Seconds of sleep between two polls of the station.",
                  pollcycle);
    append_family(fixed, "thermel_threshold_celsius", "gauge",
                  "A rise or fall entry of a watched sensor: its threshold in degrees Celsius.");
    for (int i = 0; i < sensor_count; ++i) {
        for (const Entry &entry : sensors[i].entries) {
            if (labels[i].empty())
                break;
            fixed += "thermel_threshold_celsius{";
            fixed += labels[i];
            fixed += ",key=\"";
            append_label_value(fixed, std::strchr(entry.key, ':') + 1);
            fixed += entry.rise ? "\",direction=\"rise\"} " : "\",direction=\"fall\"} ";
            append_celsius(fixed, entry.threshold);
            fixed += '\n';
        }
    }

    pieces.clear();
    add_sensor_family("thermel_temperature_celsius",
                      "The last reading of a watched sensor; simulated=\"true\" when the simulation made it.",
                      Value::reading, ",simulated=\"false\"} ");
    // The same sample when the simulation made the reading: one of the two is written.
    for (int i = 0; i < sensor_count; ++i) {
        if (!labels[i].empty())
            pieces.push_back({"thermel_temperature_celsius{" + labels[i] + ",simulated=\"true\"} ",
                              Value::simulated_reading, i});
    }
    add_sensor_family("thermel_reading_timestamp_seconds",
                      "When a watched sensor was last read, in seconds since the epoch.", Value::read_at, "} ");
    add_sensor_family("thermel_reference_temperature_celsius",
                      "The temperature a watched sensor's changes are measured from: that of its last message.",
                      Value::reference, "} ");
    add_single("thermel_last_poll_timestamp_seconds", "gauge",
               "When the last poll of the station ended, in seconds since the epoch.", Value::last_poll);
    add_single("thermel_last_reading_timestamp_seconds", "gauge",
               "When a poll last gave a watched sensor a reading, in seconds since the epoch; 0 before the first.",
               Value::last_reading);
    const struct {
        const char *name, *help;
        const uint64_t *count;
    } counters[] = {
        {"thermel_polls_total", "Polls of the station since start.", &counts.polls},
        {"thermel_replies_total", "Reports read from the station since start.", &counts.replies},
        {"thermel_short_replies_total", "Reports that did not cover all eight sensors, since start.", &counts.short_replies},
        {"thermel_no_replies_total", "Polls in which the station did not answer, since start.", &counts.no_replies},
        {"thermel_read_failures_total", "Failed reads from the station since start.", &counts.read_failures},
        {"thermel_write_failures_total", "Failed writes of the request since start.", &counts.write_failures},
        {"thermel_notifications_total", "Runs of the notification script since start.", &counts.notifications},
        {"thermel_notification_failures_total",
         "Runs of the notification script that ended with a status other than 0, since start.",
         &counts.notification_failures},
        {"thermel_programs_started_total", "Action programs started since start.", &counts.programs_started},
        {"thermel_program_failures_total", "Action programs that could not be started, since start.",
         &counts.program_failures},
    };
    for (const auto &counter : counters)
        add_single(counter.name, "counter", counter.help, Value::count, counter.count);
    // Room for the value of every piece: the longer label value of a reading, a number of 20
    // digits, a sign and a line feed.
    values.assign(32 * pieces.size(), '\0');
    parts.resize(1 + 2 * pieces.size());
    parts.push_back({});  // the crossings
}

// The file of one poll as parts for writev: the fixed part, then the pieces, each followed by
// its value in values, less the samples of sensors that have no value yet (never read, no
// reference). Nothing but the values is copied. Returns the number of parts; size becomes the
// file's size in bytes.
static int build_parts(size_t &size)
{
    // The times of one poll are mostly the same second: each is written out once.
    const char *stamp = nullptr;
    size_t stamp_length = 0;
    time_t stamp_of = -1;
    char *out = values.data();
    int count = 0;
    parts[count++] = {fixed.data(), fixed.size()};
    size = fixed.size();
    for (const Piece &piece : pieces) {
        const Sensor *sensor = piece.sensor >= 0 ? &sensors[piece.sensor] : nullptr;
        if (sensor != nullptr &&
            (sensor->read_at == 0 || (piece.value == Value::reference && old_temperature[piece.sensor] == no_reference) ||
             (piece.value == Value::reading && sensor->simulated) ||
             (piece.value == Value::simulated_reading && !sensor->simulated)))
            continue;
        parts[count++] = {const_cast<char *>(piece.text.data()), piece.text.size()};
        size += piece.text.size();
        if (piece.value == Value::none)
            continue;
        char *const start = out;
        time_t time = -1;
        switch (piece.value) {
        case Value::none:
            break;
        case Value::reading:
        case Value::simulated_reading:
            out = put_celsius(out, sensor->reading);
            break;
        case Value::read_at:
            time = sensor->read_at;
            break;
        case Value::reference:
            out = put_celsius(out, old_temperature[piece.sensor]);
            break;
        case Value::last_poll:
            time = last_poll;
            break;
        case Value::last_reading:
            time = last_reading;
            break;
        case Value::count:
            out = put_number(out, *piece.count);
            break;
        }
        if (time >= 0 && time == stamp_of) {
            parts[count++] = {const_cast<char *>(stamp), stamp_length};  // the same digits again
            size += stamp_length;
            continue;
        }
        if (time >= 0) {
            out = put_number(out, static_cast<unsigned long long>(time));
            stamp = start;
            stamp_length = static_cast<size_t>(out - start) + 1;
            stamp_of = time;
        }
        *out++ = '\n';
        parts[count++] = {start, static_cast<size_t>(out - start)};
        size += static_cast<size_t>(out - start);
    }
    return count;
}

// ---- The last crossing of each watched sensor, for thermel-mqtt's events: which entry fired,
// when, at which reading. A part of its own after the others, made anew at every write; its
// string keeps its room from poll to poll.
static std::string crossings;

static void append_crossing_samples(const char *name, bool times)
{
    for (int i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        if (labels[i].empty() || sensor.crossed < 0)
            continue;
        const Entry &entry = sensor.entries[static_cast<size_t>(sensor.crossed)];
        crossings += name;
        crossings += '{';
        crossings += labels[i];
        crossings += ",key=\"";
        append_label_value(crossings, std::strchr(entry.key, ':') + 1);
        crossings += entry.rise ? "\",direction=\"rise\"} " : "\",direction=\"fall\"} ";
        if (times)
            append_number(crossings, static_cast<unsigned long long>(sensor.crossed_at));
        else
            append_celsius(crossings, sensor.crossed_reading);
        crossings += '\n';
    }
}

static void build_crossings()
{
    crossings.clear();
    append_family(crossings, "thermel_last_crossing_timestamp_seconds", "gauge",
                  "When a watched sensor last crossed a threshold since start, in seconds since the epoch; "
                  "key and direction name the entry.");
    append_crossing_samples("thermel_last_crossing_timestamp_seconds", true);
    append_family(crossings, "thermel_last_crossing_celsius", "gauge",
                  "The reading with which a watched sensor last crossed a threshold since start.");
    append_crossing_samples("thermel_last_crossing_celsius", false);
}
// ---- end of the crossings

// Writes count parts, file_size bytes, to the temporary file and puts it in place of the export.
static bool write_file(int count, size_t file_size)
{
    const int fd = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    iovec *next = parts.data();
    int left = count;
    size_t unwritten = file_size;
    bool written = true;
    while (left > 0) {
        const ssize_t done_now = writev(fd, next, left < IOV_MAX ? left : IOV_MAX);
        if (done_now < 0) {
            if (errno == EINTR)
                continue;
            written = false;
            break;
        }
        unwritten -= static_cast<size_t>(done_now);
        if (unwritten == 0)
            break;  // all of it, mostly at once, as a local file takes it
        size_t done = static_cast<size_t>(done_now);
        for (; left > 0 && done >= next->iov_len; --left, ++next)
            done -= next->iov_len;
        if (left > 0) {  // a part written in part
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    // Readable by the node exporter whatever the umask.
    written = written && fchmod(fd, 0644) == 0;
    const int error = errno;
    if (close(fd) != 0 && written)
        return false;
    if (!written) {
        unlink(temporary_path.c_str());
        errno = error;
        return false;
    }
    return rename(temporary_path.c_str(), export_path.c_str()) == 0;
}

void export_state()
{
    if (export_path.empty())
        return;
    size_t size = 0;
    int count = build_parts(size);
    build_crossings();
    parts[count++] = {crossings.data(), crossings.size()};
    size += crossings.size();
    const bool written = write_file(count, size);
    if (!written && !failing)
        std::fprintf(stderr, "cannot write %s: %s\n", export_path.c_str(), std::strerror(errno));
    else if (written && failing)
        std::fprintf(stderr, "%s written again\n", export_path.c_str());
    failing = !written;
}

// A poll lasts its cycle and the second after the read, and one without a reply 10 s more; the
// messages take some seconds too.
double freshness_limit(double cycle)
{
    return 3 * (cycle + 1) + 15;
}

// The value of label name in a sample's labels ({sensor="2",name="Kitchen"}), or "".
static std::string label(const std::string &labels, const std::string &name)
{
    const std::string start = name + "=\"";
    size_t at = labels.find(start);
    if (at == std::string::npos || (at > 0 && labels[at - 1] != '{' && labels[at - 1] != ','))
        return "";
    at += start.size();
    const size_t end = labels.find('"', at);
    return end == std::string::npos ? "" : labels.substr(at, end - at);
}

Exported parse_export(const std::string &text)
{
    Exported exported;
    for (int i = 0; i < sensor_count; ++i) {
        exported.temperature[i] = -1;
        exported.read_at[i] = -1;
        exported.simulated[i] = false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        const std::string series = line.substr(0, space);
        const double value = std::strtod(line.c_str() + space + 1, nullptr);
        const size_t brace = series.find('{');
        const std::string name = series.substr(0, brace);
        if (brace == std::string::npos) {
            if (name == "thermel_last_reading_timestamp_seconds")
                exported.last_reading = value;
            else if (name == "thermel_last_poll_timestamp_seconds")
                exported.last_poll = value;
            else if (name == "thermel_poll_cycle_seconds")
                exported.poll_cycle = value;
            continue;
        }
        const std::string labels = series.substr(brace);
        const std::string sensor = label(labels, "sensor");
        if (sensor.size() != 1 || sensor[0] < '0' || sensor[0] >= '0' + sensor_count)
            continue;
        const int i = sensor[0] - '0';
        if (name == "thermel_temperature_celsius") {
            exported.temperature[i] = value;
            exported.simulated[i] = label(labels, "simulated") == "true";
        } else if (name == "thermel_reading_timestamp_seconds") {
            exported.read_at[i] = value;
        } else if (name == "thermel_last_crossing_timestamp_seconds") {
            exported.crossed_at[i] = value;
            exported.crossed_key[i] = label(labels, "key");
        } else if (name == "thermel_last_crossing_celsius") {
            exported.crossed_celsius[i] = value;
        }
    }
    return exported;
}

bool read_export(const std::string &path, Exported &exported)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    exported = parse_export(text.str());
    return true;
}
