// The history's store: its round-robin layout through librrd, its place, its check, the
// crossings file beside it, and the polls read from the export.
#include "history-store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <rrd.h>

const std::vector<Archive> history_archives = {
    {"AVERAGE", 1, 2 * 24 * 60},                                                     // 2 days
    {"AVERAGE", 10, 62 * 24 * 6},  {"MIN", 10, 62 * 24 * 6},  {"MAX", 10, 62 * 24 * 6},  // 62 days
    {"AVERAGE", 60, 732 * 24},     {"MIN", 60, 732 * 24},     {"MAX", 60, 732 * 24},     // 732 days
};

long long history_file_size(long long header_size)
{
    long long rows = 0;
    for (const Archive &archive : history_archives)
        rows += static_cast<long long>(archive.rows);
    return header_size + rows * sensor_count * static_cast<long long>(sizeof(rrd_value_t));
}

static std::string directory_of(const char *variable, const char *fallback)
{
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return fallback;
    // systemd may list several directories, separated by colons: the first is thermel's.
    std::string first = value;
    return first.substr(0, first.find(':'));
}

std::string stored_history()
{
    return directory_of("STATE_DIRECTORY", "/var/lib/thermel") + "/history.rrd";
}

std::string working_history()
{
    const std::string runtime = directory_of("RUNTIME_DIRECTORY", "");
    return runtime.empty() ? "" : runtime + "/history.rrd";
}

std::string readable_history()
{
    const std::string working = working_history().empty() ? "/run/thermel/history.rrd" : working_history();
    struct stat status {};
    return stat(working.c_str(), &status) == 0 ? working : stored_history();
}

std::string crossings_file(const std::string &stored)
{
    const size_t slash = stored.rfind('/');
    return (slash == std::string::npos ? std::string() : stored.substr(0, slash + 1)) + "history-crossings";
}

std::string rrd_error()
{
    std::string error = rrd_test_error() ? rrd_get_error() : "unknown error";
    rrd_clear_error();
    return error;
}

std::string create_history(const std::string &path, time_t start)
{
    std::vector<std::string> definitions;
    for (int i = 0; i < sensor_count; ++i)
        definitions.push_back("DS:s" + std::to_string(i) + ":GAUGE:" + std::to_string(history_heartbeat) + ":U:U");
    // xff 0.5: a row is unknown when more than half of its steps are.
    for (const Archive &archive : history_archives)
        definitions.push_back(std::string("RRA:") + archive.function + ":0.5:" + std::to_string(archive.steps) + ":" +
                              std::to_string(archive.rows));
    std::vector<const char *> arguments;
    for (const std::string &definition : definitions)
        arguments.push_back(definition.c_str());
    rrd_clear_error();
    if (rrd_create_r(path.c_str(), history_step, start, static_cast<int>(arguments.size()), arguments.data()) == 0)
        return "";
    if (rrd_test_error())
        return rrd_error();
    // librrd says nothing when the new file cannot be written, and its clean-up leaves errno
    // elsewhere: a file of the layout's size (its header taken as a page), made beside it and
    // removed again, names the cause.
    std::string probe = path + ".XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(history_file_size(4096)));
    close(fd);
    unlink(probe.c_str());
    return error != 0 ? std::strerror(error) : "librrd could not create it and gave no reason";
}

std::string while_locked(const std::function<int()> &call)
{
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    for (;;) {
        rrd_clear_error();
        if (call() == 0)
            return "";
        const std::string error = rrd_error();
        if (!locked(error) || std::chrono::steady_clock::now() >= deadline)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool locked(const std::string &error)
{
    return error.find("could not lock") != std::string::npos;
}

std::string check_history(const std::string &path)
{
    rrd_info_t *info = nullptr;
    const std::string error = while_locked([&] {
        info = rrd_info_r(path.c_str());
        return info == nullptr ? -1 : 0;
    });
    if (info == nullptr)
        return locked(error) ? "" : error;
    unsigned long step = 0;
    long long header = -1;
    int sources = 0;
    bool gauges = true;
    std::vector<std::pair<std::string, unsigned long>> archives(history_archives.size() + 1);
    size_t archive_count = 0;
    for (rrd_info_t *item = info; item != nullptr; item = item->next) {
        const std::string key = item->key;
        if (key == "step" && item->type == RD_I_CNT)
            step = item->value.u_cnt;
        else if (key == "header_size" && item->type == RD_I_CNT)
            header = static_cast<long long>(item->value.u_cnt);
        else if (key.starts_with("ds[") && key.ends_with("].type")) {
            ++sources;
            const std::string name = key.substr(3, key.size() - 3 - 6);
            gauges = gauges && item->type == RD_I_STR && std::strcmp(item->value.u_str, "GAUGE") == 0 &&
                     name.size() == 2 && name[0] == 's' && name[1] >= '0' && name[1] < '0' + sensor_count;
        } else if (key.starts_with("rra[")) {
            const size_t index = std::strtoul(key.c_str() + 4, nullptr, 10);
            if (index >= archives.size())
                archive_count = archives.size() + 1;
            else {
                archive_count = std::max(archive_count, index + 1);
                if (key.ends_with("].cf") && item->type == RD_I_STR)
                    archives[index].first = item->value.u_str;
                else if (key.ends_with("].rows") && item->type == RD_I_CNT)
                    archives[index].second = item->value.u_cnt;
            }
        }
    }
    rrd_info_free(info);
    if (step != history_step || sources != sensor_count || !gauges || archive_count != history_archives.size())
        return "not thermel's layout";
    for (size_t n = 0; n < history_archives.size(); ++n)
        if (archives[n].first != history_archives[n].function || archives[n].second != history_archives[n].rows)
            return "not thermel's layout";
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::strerror(errno);
    if (header < 0 || status.st_size != history_file_size(header))
        return "its size is not that of the layout (cut short?)";
    return "";
}

std::string move_aside(const std::string &path, const char *kind)
{
    const std::string aside = path + "." + kind + "-" + std::to_string(std::time(nullptr));
    return std::rename(path.c_str(), aside.c_str()) == 0 ? aside : "";
}

std::string set_aside_link(const std::string &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return "";
    const std::string aside = move_aside(path, "link");
    if (aside.empty())
        return path + " is a symbolic link, which is not followed, and cannot be moved aside: " + std::strerror(errno);
    return path + " is a symbolic link, which is not followed: moved to " + aside;
}

// A time of the export in seconds, or 0 where there is none; none past the year 5000 either, so
// that every time made of one fits.
static double time_of(const std::optional<double> &seconds)
{
    return seconds && *seconds > 0 && *seconds < 1e11 ? *seconds : 0;
}

std::optional<Poll> poll_of(const Exported &exported)
{
    Poll poll;
    const double end = time_of(exported.last_poll);
    double at = end;
    for (int i = 0; i < sensor_count; ++i)
        at = std::max(at, time_of(exported.read_at[i]));
    if (at <= 0)
        return std::nullopt;
    poll.at = static_cast<time_t>(at);
    poll.cycle = exported.poll_cycle.value_or(-1);
    // A poll reads the station some seconds before its end (the pause after the read, the
    // closing of the station, the notification script), and begins at least a second after
    // the read of the poll before it. Without its start, a reading belongs to it when it was
    // taken at or after its end; without either, when it is the newest.
    const double start = time_of(exported.poll_start);
    const double since = start > 0 ? start : end > 0 ? end : at;
    for (int i = 0; i < sensor_count; ++i) {
        const double read_at = time_of(exported.read_at[i]);
        if (read_at > 0 && read_at >= since && exported.temperature[i])
            poll.celsius[i] = *exported.temperature[i];
    }
    return poll;
}

std::vector<Crossing> read_crossings(const std::string &path)
{
    std::vector<Crossing> crossings;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        Crossing crossing;
        long long at = 0;
        if (fields >> at >> crossing.sensor >> crossing.key >> crossing.celsius && crossing.sensor >= 0 &&
            crossing.sensor < sensor_count) {
            crossing.at = static_cast<time_t>(at);
            crossings.push_back(crossing);
        }
    }
    return crossings;
}

// One line a crossing: seconds, sensor, key, reading ("1766000000 2 tu1 25.6").
static std::string line_of(const Crossing &crossing)
{
    char celsius[32];
    std::snprintf(celsius, sizeof celsius, "%.1f", crossing.celsius);
    return std::to_string(static_cast<long long>(crossing.at)) + " " + std::to_string(crossing.sensor) + " " +
           crossing.key + " " + celsius + "\n";
}

// Writes text to fd whole; false with errno on an error.
static bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t now = write(fd, text.data() + done, text.size() - done);
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0) {
            if (now == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(now);
    }
    return true;
}

std::string add_crossing(const std::string &path, const Crossing &crossing)
{
    std::vector<Crossing> crossings = read_crossings(path);
    if (crossings.size() + 1 <= kept_crossings) {
        // Appended: a crossing costs its line, not the file.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0)
            return "cannot write " + path + ": " + std::strerror(errno);
        const bool written = write_all(fd, line_of(crossing));
        const int error = errno;
        if (close(fd) != 0 || !written)
            return "cannot write " + path + ": " + std::strerror(written ? errno : error);
        return "";
    }
    // Full: the oldest half goes, in a new file put in place. What stands at the temporary name
    // is left from an interrupted run, or a link: only the name goes.
    crossings.erase(crossings.begin(), crossings.begin() + static_cast<long>(kept_crossings / 2));
    crossings.push_back(crossing);
    const std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return "cannot write " + temporary + ": " + std::strerror(errno);
    std::string text;
    for (const Crossing &kept : crossings)
        text += line_of(kept);
    const bool written = write_all(fd, text);
    const int error = errno;
    if (close(fd) != 0 || !written) {
        const std::string why = "cannot write " + temporary + ": " + std::strerror(written ? errno : error);
        unlink(temporary.c_str());
        return why;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return why;
    }
    return "";
}
