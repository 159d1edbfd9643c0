// The readings export: thermel's state as Prometheus metrics in a text file, for the node
// exporter's textfile collector, and the thresholds in a second file beside it.
//
// Each file is in Prometheus' text exposition format, version 0.0.4: for every family a "# HELP"
// and a "# TYPE" line, then its samples, "name{label="value",...} value", without timestamps.
// Temperatures are in degrees Celsius, times in seconds since the epoch. Label values are
// valid UTF-8 whatever thermel.ini holds: the node exporter refuses a whole file over one
// invalid byte. The thresholds do not change while thermel runs: their file is written once, so
// that neither the memory nor the bytes written at every poll grow with the entries. The safe
// ranges' limits, at most two a sensor, stand in the export itself, beside the out-of-range
// state they are judged by, so that an alert on the one file can show both.
#include "export.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "alarm-range.h"
#include "poll-state.h"
#include "sensor-loop.h"
#include "utf8.h"

std::string export_path;

static const char *const version = THERMEL_VERSION;
static std::string temporary_path;  // beside the file, in the same file system, not *.prom
static std::string thresholds_path;            // thresholds_file(export_path)
static std::string thresholds_temporary_path;  // beside it, not *.prom
static bool thresholds_written = false;        // once, at start or at the first poll that can
static bool thresholds_failing = false;        // their write failed, and that has been said
static std::string fixed;           // the other families that do not change while thermel runs
static std::string labels[sensor_count];  // sensor="i",name="NAME" of each watched sensor
static std::string values;          // room for the values of one poll, made at start
static std::vector<iovec> parts;    // the file of one poll, for writev
static bool failing = false;        // the last write failed, and that has been said
static std::array<SafeRange, sensor_count> ranges;  // the named sensors' safe ranges
// thermel's last judgement of each sensor against its range, made at each poll that read it;
// unknown before its first reading and without a range.
static std::array<Range, sensor_count> judged;

// A label value as the format wants it: valid UTF-8 (U+FFFD for what is not), with \, " and
// line feeds escaped.
static void append_label_value(std::string &out, const char *value)
{
    for (const char c : valid_utf8(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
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
enum class Value {
    none, reading, simulated_reading, read_at, reference, out_of_range, poll_start, last_poll, last_reading, count
};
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

// Writes count parts, size bytes, to fd; false on an error, with errno.
static bool write_parts(int fd, iovec *next, int count, size_t size)
{
    while (count > 0) {
        const ssize_t done_now = writev(fd, next, count < IOV_MAX ? count : IOV_MAX);
        if (done_now < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size -= static_cast<size_t>(done_now);
        if (size == 0)
            return true;  // all of it, mostly at once, as a local file takes it
        size_t done = static_cast<size_t>(done_now);
        for (; count > 0 && done >= next->iov_len; --count, ++next)
            done -= next->iov_len;
        if (count > 0) {  // a part written in part
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

// Ends the write of the temporary file fd: readable by the node exporter whatever the umask
// (mode 0644), closed, and renamed to path. On any failure the temporary file is removed and
// false returned with the first error in errno.
static bool put_in_place(int fd, bool written, const std::string &temporary, const std::string &path)
{
    written = written && fchmod(fd, 0644) == 0;
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    if (written)
        error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

std::string thresholds_file(const std::string &path)
{
    const std::string_view prom = ".prom";
    const bool named = path.ends_with(prom) && path.size() > prom.size() && path[path.size() - prom.size() - 1] != '/';
    return (named ? path.substr(0, path.size() - prom.size()) : path) + "-thresholds.prom";
}

// Says once that path cannot be written, when that starts, and once when it works again.
static void say(const std::string &path, bool written, bool &said)
{
    if (!written && !said)
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    else if (written && said)
        std::fprintf(stderr, "%s written again\n", path.c_str());
    said = !written;
}

// The thresholds' file, made from the entries and written in pieces of about 64 KiB, so that
// no copy of all of them is kept: a rise or fall entry of a watched sensor is one sample.
static bool write_thresholds_file()
{
    const int fd = open(thresholds_temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    constexpr size_t piece = 65536;
    std::string text;
    text.reserve(piece + 512);
    const auto flush = [&] {
        iovec part{text.data(), text.size()};
        const bool written = text.empty() || write_parts(fd, &part, 1, text.size());
        text.clear();
        return written;
    };
    append_family(text, "thermel_threshold_celsius", "gauge",
                  "A rise or fall entry of a watched sensor: its threshold in degrees Celsius.");
    bool written = true;
    for (int i = 0; i < sensor_count && written; ++i) {
        if (labels[i].empty())
            continue;
        for (const Entry &entry : sensors[i].entries) {
            text += "thermel_threshold_celsius{";
            text += labels[i];
            text += ",key=\"";
            append_label_value(text, std::strchr(entry.key, ':') + 1);
            text += entry.rise ? "\",direction=\"rise\"} " : "\",direction=\"fall\"} ";
            append_celsius(text, entry.threshold);
            text += '\n';
            if (text.size() >= piece) {
                written = flush();
                if (!written)
                    break;
            }
        }
    }
    written = written && flush();
    return put_in_place(fd, written, thresholds_temporary_path, thresholds_path);
}

// Writes the thresholds' file unless that has been done.
static void write_thresholds()
{
    if (thresholds_written)
        return;
    thresholds_written = write_thresholds_file();
    say(thresholds_path, thresholds_written, thresholds_failing);
}

// The last crossing of each watched sensor, for the bridge's events and the history's marks:
// which entry fired, when, at which reading. Four parts of their own after the others: the two
// families' headers, made at start, and their samples, made anew only when a sensor crossed
// since the last write.
static std::string crossing_headers[2];
static std::string crossing_samples[2];
struct Crossing {
    time_t at = 0;
    int entry = -1;
    int reading = 0;
    bool operator==(const Crossing &) const = default;
};
static Crossing crossings_of[sensor_count];  // the crossings the samples were made for

static void init_crossings()
{
    for (std::string &text : crossing_headers)
        text.clear();
    append_family(crossing_headers[0], "thermel_last_crossing_timestamp_seconds", "gauge",
                  "When a watched sensor last crossed a threshold since start, in seconds since the epoch; "
                  "key and direction name the entry.");
    append_family(crossing_headers[1], "thermel_last_crossing_celsius", "gauge",
                  "The reading with which a watched sensor last crossed a threshold since start.");
    for (Crossing &crossing : crossings_of)
        crossing = {};
    for (int n = 0; n < 4; ++n)
        parts.push_back({});
}

static void build_crossings()
{
    bool changed = false;
    for (int i = 0; i < sensor_count; ++i) {
        // Two crossings within one second differ in their entry or reading, or say the same.
        const Crossing now{sensors[i].crossed_at, sensors[i].crossed, sensors[i].crossed_reading};
        changed = changed || !(now == crossings_of[i]);
        crossings_of[i] = now;
    }
    if (!changed)
        return;
    for (int family = 0; family < 2; ++family) {
        std::string &out = crossing_samples[family];
        out.clear();
        for (int i = 0; i < sensor_count; ++i) {
            const Sensor &sensor = sensors[i];
            if (labels[i].empty() || sensor.crossed < 0)
                continue;
            const Entry &entry = sensor.entries[static_cast<size_t>(sensor.crossed)];
            out += family == 0 ? "thermel_last_crossing_timestamp_seconds{" : "thermel_last_crossing_celsius{";
            out += labels[i];
            out += ",key=\"";
            append_label_value(out, std::strchr(entry.key, ':') + 1);
            out += entry.rise ? "\",direction=\"rise\"} " : "\",direction=\"fall\"} ";
            if (family == 0)
                append_number(out, static_cast<unsigned long long>(sensor.crossed_at));
            else
                append_celsius(out, sensor.crossed_reading);
            out += '\n';
        }
    }
}

// Adds the crossings' parts after count others; returns the new count.
static int add_crossings(int count, size_t &size)
{
    build_crossings();
    for (int family = 0; family < 2; ++family) {
        for (std::string *text : {&crossing_headers[family], &crossing_samples[family]}) {
            parts[count++] = {text->data(), text->size()};
            size += text->size();
        }
    }
    return count;
}

// The safe ranges: their limits in the fixed part, and the out-of-range state of each sensor
// that has one as a piece. Nothing at all without a range, so an export of a file without one
// stays as it was.
static void add_ranges()
{
    ranges = read_alarm_settings(pINI).ranges;  // its problems are thermel-check's and the bot's to say
    judged.fill(Range::unknown);
    const struct {
        const char *name, *help;
        std::optional<int> SafeRange::*limit;
    } limits[] = {
        {"thermel_alarm_high_celsius",
         "The upper limit of a watched sensor's safe range (alarm_high) in degrees Celsius.", &SafeRange::high},
        {"thermel_alarm_low_celsius",
         "The lower limit of a watched sensor's safe range (alarm_low) in degrees Celsius.", &SafeRange::low},
    };
    for (const auto &limit : limits) {
        bool header = false;
        for (int i = 0; i < sensor_count; ++i) {
            const std::optional<int> &value = ranges[static_cast<size_t>(i)].*limit.limit;
            if (labels[i].empty() || !value)
                continue;
            if (!header)
                append_family(fixed, limit.name, "gauge", limit.help);
            header = true;
            fixed += limit.name;
            fixed += '{';
            fixed += labels[i];
            fixed += "} ";
            append_celsius(fixed, *value);
            fixed += '\n';
        }
    }
    bool header = false;
    for (int i = 0; i < sensor_count; ++i) {
        if (labels[i].empty() || !ranges[static_cast<size_t>(i)].set())
            continue;
        if (!header)
            add_header("thermel_out_of_range", "gauge",
                       "1 while the last reading of a watched sensor lies outside its safe range, 0 while inside; "
                       "judged at each reading, an alarm ending only 0.2 degrees inside a limit.");
        header = true;
        pieces.push_back({"thermel_out_of_range{" + labels[i] + "} ", Value::out_of_range, i});
    }
}

// Judges each sensor that the last poll read against its range, from the judgement before.
static void judge_ranges()
{
    for (int i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        const auto at = static_cast<size_t>(i);
        // A reading belongs to the poll whose start it does not precede; one not read this poll
        // keeps its judgement, as its reading and its time stay in the file.
        if (ranges[at].set() && sensor.read_at != 0 && sensor.read_at >= last_poll_start)
            judged[at] = out_of_range(ranges[at], sensor.reading, true, judged[at]);
    }
}

void init_export()
{
    export_path = iniparser_getstring(pINI, "EXPORT:textfile", "");
    if (export_path.empty())
        return;
    temporary_path = export_path + ".tmp";
    thresholds_path = thresholds_file(export_path);
    thresholds_temporary_path = thresholds_path + ".tmp";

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
    add_ranges();
    // A reading belongs to the poll whose start it does not precede: a poll ends some seconds
    // after its read (the pause after the read, the closing of the station, the notification
    // script), and the next one begins at least a second later still.
    add_single("thermel_last_poll_start_timestamp_seconds", "gauge",
               "When the last poll of the station began, in seconds since the epoch.", Value::poll_start);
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
        {"thermel_programs_not_found_total",
         "Action programs that were not there: no file at the path of the remark's first word, since start.",
         &counts.programs_not_found},
        {"thermel_program_failures_total",
         "Action programs that were there but could not be started (not executable, no interpreter, no "
         "process), since start.",
         &counts.program_failures},
    };
    for (const auto &counter : counters)
        add_single(counter.name, "counter", counter.help, Value::count, counter.count);
    // Room for the value of every piece: the longer label value of a reading, a number of 20
    // digits, a sign and a line feed.
    values.assign(32 * pieces.size(), '\0');
    parts.resize(1 + 2 * pieces.size());
    init_crossings();
    thresholds_written = false;
    thresholds_failing = false;
    write_thresholds();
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
             (piece.value == Value::out_of_range && judged[static_cast<size_t>(piece.sensor)] == Range::unknown) ||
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
        case Value::out_of_range: {
            const Range range = judged[static_cast<size_t>(piece.sensor)];
            *out++ = range == Range::above || range == Range::below ? '1' : '0';
            break;
        }
        case Value::poll_start:
            time = last_poll_start;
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

// Writes count parts, file_size bytes, to the temporary file and puts it in place of the export.
static bool write_file(int count, size_t file_size)
{
    const int fd = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool written = write_parts(fd, parts.data(), count, file_size);
    return put_in_place(fd, written, temporary_path, export_path);
}

void export_state()
{
    if (export_path.empty())
        return;
    write_thresholds();  // when that failed at start
    judge_ranges();
    size_t size = 0;
    const int count = add_crossings(build_parts(size), size);
    say(export_path, write_file(count, size), failing);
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

// Whether series is a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), alone or followed by its labels.
static bool is_series(const std::string &series)
{
    const size_t brace = series.find('{');
    const size_t name_end = brace == std::string::npos ? series.size() : brace;
    if (name_end == 0 || (brace != std::string::npos && series.back() != '}'))
        return false;
    for (size_t at = 0; at < name_end; ++at) {
        const char c = series[at];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!letter && (at == 0 || c < '0' || c > '9'))
            return false;
    }
    return true;
}

Exported parse_export(const std::string &text)
{
    Exported exported;
    if (text.empty()) {
        exported.fault = "it is empty";
        return exported;
    }
    if (text.find('\0') != std::string::npos || valid_utf8(text) != text) {
        exported.fault = "it is no text";
        return exported;
    }
    std::string bad_line;  // the first line that is no sample
    bool thermel_samples = false;
    size_t number = 0;
    // Only lines ended by their line feed: the rest of a file cut short is no sample.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        // "name{labels} value": the labels may hold spaces, the value holds none.
        const size_t space = line.rfind(' ');
        const std::string series = space == std::string::npos ? "" : line.substr(0, space);
        const char *const digits = space == std::string::npos ? line.c_str() : line.c_str() + space + 1;
        char *digits_end = nullptr;
        const double value = space == std::string::npos ? 0 : std::strtod(digits, &digits_end);
        if (space == std::string::npos || !is_series(series) || digits_end == digits || *digits_end != '\0') {
            if (bad_line.empty())
                bad_line = "line " + std::to_string(number) + " is no sample";
            continue;
        }
        const size_t brace = series.find('{');
        const std::string name = series.substr(0, brace);
        thermel_samples = thermel_samples || name.starts_with("thermel_");
        // +Inf, -Inf and NaN are values of the format, but no reading, time or count.
        if (!std::isfinite(value))
            continue;
        if (brace == std::string::npos) {
            if (name == "thermel_last_reading_timestamp_seconds")
                exported.last_reading = value;
            else if (name == "thermel_last_poll_start_timestamp_seconds")
                exported.poll_start = value;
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
        const auto i = static_cast<size_t>(sensor[0] - '0');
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
    if (text.back() != '\n')
        exported.fault = "its last line is cut off";
    else if (!bad_line.empty())
        exported.fault = bad_line;
    else if (!thermel_samples)
        exported.fault = "it holds no thermel samples";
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
