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

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sensor-loop.h"

Counts counts;
time_t last_poll = 0;
time_t last_reading = 0;
std::string export_path;

static const char *const version = "1.3";
static std::string temporary_path;  // beside the file, in the same file system, not *.prom
static std::string fixed;           // the families that do not change while thermel runs
static std::string labels[sensor_count];  // sensor="i",name="NAME" of each watched sensor
static std::string text;            // the families of one poll; its capacity is kept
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

static void append_number(std::string &out, long long value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}

// temp10 as degrees Celsius: 255 is 25.5, -5 is -0.5.
static void append_celsius(std::string &out, int temp10)
{
    if (temp10 < 0) {
        out += '-';
        temp10 = -temp10;
    }
    append_number(out, temp10 / 10);
    out += '.';
    out += static_cast<char>('0' + temp10 % 10);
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
static void append_single(std::string &out, const char *name, const char *type, const char *help, long long value)
{
    append_family(out, name, type, help);
    out += name;
    out += ' ';
    append_number(out, value);
    out += '\n';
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
                  static_cast<long long>(std::time(nullptr)));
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
    text.reserve(4096);
}

// The families that change from poll to poll.
static void build_text()
{
    text.clear();
    append_family(text, "thermel_temperature_celsius", "gauge",
                  "The last reading of a watched sensor; simulated=\"true\" when the simulation made it.");
    for (int i = 0; i < sensor_count; ++i) {
        if (labels[i].empty() || sensors[i].read_at == 0)
            continue;
        text += "thermel_temperature_celsius{";
        text += labels[i];
        text += sensors[i].simulated ? ",simulated=\"true\"} " : ",simulated=\"false\"} ";
        append_celsius(text, sensors[i].reading);
        text += '\n';
    }
    append_family(text, "thermel_reading_timestamp_seconds", "gauge",
                  "When a watched sensor was last read, in seconds since the epoch.");
    for (int i = 0; i < sensor_count; ++i) {
        if (labels[i].empty() || sensors[i].read_at == 0)
            continue;
        text += "thermel_reading_timestamp_seconds{";
        text += labels[i];
        text += "} ";
        append_number(text, static_cast<long long>(sensors[i].read_at));
        text += '\n';
    }
    append_family(text, "thermel_reference_temperature_celsius", "gauge",
                  "The temperature a watched sensor's changes are measured from: that of its last message.");
    for (int i = 0; i < sensor_count; ++i) {
        if (labels[i].empty() || old_temperature[i] == no_reference)
            continue;
        text += "thermel_reference_temperature_celsius{";
        text += labels[i];
        text += "} ";
        append_celsius(text, old_temperature[i]);
        text += '\n';
    }
    append_single(text, "thermel_last_poll_timestamp_seconds", "gauge",
                  "When the last poll of the station ended, in seconds since the epoch.", last_poll);
    append_single(text, "thermel_last_reading_timestamp_seconds", "gauge",
                  "When a poll last gave a watched sensor a reading, in seconds since the epoch; 0 before the first.",
                  last_reading);
    append_single(text, "thermel_polls_total", "counter", "Polls of the station since start.",
                  static_cast<long long>(counts.polls));
    append_single(text, "thermel_replies_total", "counter", "Reports read from the station since start.",
                  static_cast<long long>(counts.replies));
    append_single(text, "thermel_short_replies_total", "counter",
                  "Reports that did not cover all eight sensors, since start.", static_cast<long long>(counts.short_replies));
    append_single(text, "thermel_no_replies_total", "counter", "Polls in which the station did not answer, since start.",
                  static_cast<long long>(counts.no_replies));
    append_single(text, "thermel_read_failures_total", "counter", "Failed reads from the station since start.",
                  static_cast<long long>(counts.read_failures));
    append_single(text, "thermel_write_failures_total", "counter", "Failed writes of the request since start.",
                  static_cast<long long>(counts.write_failures));
    append_single(text, "thermel_notifications_total", "counter", "Runs of the notification script since start.",
                  static_cast<long long>(counts.notifications));
    append_single(text, "thermel_notification_failures_total", "counter",
                  "Runs of the notification script that ended with a status other than 0, since start.",
                  static_cast<long long>(counts.notification_failures));
    append_single(text, "thermel_programs_started_total", "counter", "Action programs started since start.",
                  static_cast<long long>(counts.programs_started));
    append_single(text, "thermel_program_failures_total", "counter",
                  "Action programs that could not be started, since start.", static_cast<long long>(counts.program_failures));
}

// Writes the two parts to the temporary file and puts it in place of the export.
static bool write_file()
{
    const int fd = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    iovec parts[2] = {{fixed.data(), fixed.size()}, {text.data(), text.size()}};
    iovec *next = parts;
    int left = 2;
    bool written = true;
    while (left > 0) {
        const ssize_t count = writev(fd, next, left);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            written = false;
            break;
        }
        size_t done = static_cast<size_t>(count);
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
    last_poll = std::time(nullptr);
    build_text();
    const bool written = write_file();
    if (!written && !failing)
        std::fprintf(stderr, "cannot write %s: %s\n", export_path.c_str(), std::strerror(errno));
    else if (written && failing)
        std::fprintf(stderr, "%s written again\n", export_path.c_str());
    failing = !written;
}
