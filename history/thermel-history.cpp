// thermel-history: keeps the history of the readings, fed after every poll from thermel's
// export, in the round-robin file that thermel-chart and the bot's /chart draw.
//
//   thermel-history                    the service (thermel-history.service)
//   thermel-history --replay FILE...   reads export files as polls, in turn, then ends
//
// It reads EXPORT:textfile from the thermel.ini beside it and watches that file's folder with
// inotify: each time thermel puts a new export in place, the poll it shows goes into the file
// at the poll's end, with the readings taken in that poll (at or after its start). A poll
// without a reading is an unknown (a gap), and so is the time in which no poll came at all; a
// poll no newer than the last one kept is skipped, and so is a file that is no whole export. The
// file is worked on in $RUNTIME_DIRECTORY (memory), and its changed pages are written to the
// stored copy in $STATE_DIRECTORY every sync_interval of readings and at the end, so that an SD
// card sees a few pages a quarter hour instead of every poll. The notified crossings go to
// history-crossings beside the stored copy when one happens. Nothing here stops it: a file it
// cannot use is said once when that starts and once when it ends; a damaged or foreign file is
// moved aside and a fresh one started; a symbolic link it did not make is never followed, but
// said and moved aside. Exit status 1: no export configured or thermel.ini unreadable; 2:
// usage. With THERMEL_HISTORY_BYTES set (the benchmark), it says at its end how many bytes it
// wrote to storage.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <rrd.h>

#include "command-line.h"
#include "history-store.h"
#include "sensor-loop.h"

static const char *me = "thermel-history";
constexpr time_t sync_interval = 900;  // seconds of readings between two writes to storage
constexpr size_t page = 4096;          // bytes compared and written at a time

static std::string stored;   // the copy on storage
static std::string working;  // the file updated at every poll: in memory, or the stored one
static time_t last_update = 0;  // of the working file; 0: none yet
static time_t last_sync = 0;    // reading time of the last write to storage
static time_t crossed[sensor_count];  // the last kept crossing of each sensor
static long long synced_bytes = 0;    // written to storage since start
static volatile sig_atomic_t stopping = 0;

// A trouble of one kind ("update", "sync", "export", "time"), said once when it starts and once
// when it ends.
struct Trouble {
    std::string now;
};
static void trouble(Trouble &kind, const std::string &what)
{
    if (what != kind.now)
        std::fprintf(stderr, "%s: %s\n", me, what.c_str());
    kind.now = what;
}
static void cleared(Trouble &kind, const std::string &what)
{
    if (!kind.now.empty())
        std::fprintf(stderr, "%s: %s\n", me, what.c_str());
    kind.now.clear();
}
static Trouble update_trouble, sync_trouble, export_trouble, crossing_trouble;
static bool said_time = false;

// Whether anything stands at path: a dangling link too.
static bool exists(const std::string &path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A symbolic link at path, which the history did not make, is said and moved aside; true when
// there was one.
static bool set_aside_if_link(const std::string &path)
{
    const std::string what = set_aside_link(path);
    if (!what.empty())
        std::fprintf(stderr, "%s: %s\n", me, what.c_str());
    return !what.empty();
}

// The folder and the name of path.
static std::pair<std::string, std::string> split(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A file that is there but no history of this layout is said and moved aside.
static void set_aside_if_damaged(const std::string &path)
{
    if (!exists(path))
        return;
    const std::string why = check_history(path);
    if (why.empty())
        return;
    const std::string aside = move_aside(path);
    if (aside.empty())
        std::fprintf(stderr, "%s: %s is no usable history (%s) and cannot be moved aside: %s\n", me, path.c_str(),
                     why.c_str(), std::strerror(errno));
    else
        std::fprintf(stderr, "%s: %s is no usable history (%s): moved to %s, a new one begins\n", me, path.c_str(),
                     why.c_str(), aside.c_str());
}

// Copies from to to as a new file put in place: a temporary file beside it (to.tmp), made anew
// in that folder, never through a link, then renamed in the same folder. "" or why not.
static std::string copy_whole(const std::string &from, const std::string &to)
{
    const std::string temporary = to + ".tmp";
    const auto [folder_path, name] = split(to);
    const std::string temporary_name = name + ".tmp";
    const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return "cannot write " + to + ": " + std::strerror(errno);
    set_aside_if_link(temporary);
    // A file left there by an interrupted run is the writer's own: only its name goes.
    unlinkat(folder, temporary_name.c_str(), 0);
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        const std::string why = "cannot read " + from + ": " + std::strerror(errno);
        close(folder);
        return why;
    }
    const int out = openat(folder, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        const std::string why = "cannot write " + temporary + ": " + std::strerror(errno);
        close(in);
        close(folder);
        return why;
    }
    std::vector<char> buffer(16 * page);
    std::string why;
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got <= 0) {
            if (got < 0)
                why = "cannot read " + from + ": " + std::strerror(errno);
            break;
        }
        if (write(out, buffer.data(), static_cast<size_t>(got)) != got) {
            why = "cannot write " + temporary + ": " + (errno != 0 ? std::strerror(errno) : "short write");
            break;
        }
        synced_bytes += got;
    }
    if (why.empty() && fsync(out) != 0)
        why = "cannot write " + temporary + ": " + std::strerror(errno);
    close(in);
    if (close(out) != 0 && why.empty())
        why = "cannot write " + temporary + ": " + std::strerror(errno);
    if (why.empty() && renameat(folder, temporary_name.c_str(), folder, name.c_str()) != 0)
        why = "cannot write " + to + ": " + std::strerror(errno);
    if (!why.empty())
        unlinkat(folder, temporary_name.c_str(), 0);
    close(folder);
    return why;
}

// Writes the pages of the working file that differ into the stored copy, in place; a whole
// copy when the stored one is missing or of another size. "" or why not.
static std::string write_changes()
{
    struct stat from_status {}, to_status {};
    if (set_aside_if_link(working) || lstat(working.c_str(), &from_status) != 0)
        return "";
    set_aside_if_link(stored);
    if (lstat(stored.c_str(), &to_status) != 0 || to_status.st_size != from_status.st_size)
        return copy_whole(working, stored);
    const int in = open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return "cannot read " + working + ": " + std::strerror(errno);
    const int out = open(stored.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        const std::string why = "cannot write " + stored + ": " + std::strerror(errno);
        close(in);
        return why;
    }
    std::array<char, page> fresh{}, old{};
    std::string why;
    bool changed = false;
    for (off_t at = 0; at < from_status.st_size && why.empty(); at += static_cast<off_t>(page)) {
        const ssize_t got = pread(in, fresh.data(), page, at);
        const ssize_t had = pread(out, old.data(), page, at);
        if (got <= 0 || had != got) {
            why = "cannot read " + working + ": " + (got < 0 ? std::strerror(errno) : "it changed size");
            break;
        }
        if (std::memcmp(fresh.data(), old.data(), static_cast<size_t>(got)) == 0)
            continue;
        if (pwrite(out, fresh.data(), static_cast<size_t>(got), at) != got)
            why = "cannot write " + stored + ": " + (errno != 0 ? std::strerror(errno) : "short write");
        synced_bytes += got;
        changed = true;
    }
    if (why.empty() && changed && fdatasync(out) != 0)
        why = "cannot write " + stored + ": " + std::strerror(errno);
    close(in);
    close(out);
    return why;
}

static void sync_store()
{
    if (working == stored)
        return;
    const std::string why = write_changes();
    if (why.empty())
        cleared(sync_trouble, "the history is written to " + stored + " again");
    else
        trouble(sync_trouble, why + ": the history stays in memory until it can be written");
}

// One update of the working file at time at; values "U" where unknown. "" or librrd's error.
// A reader that holds the file at that moment is waited for (while_locked): no reader costs a
// reading.
static std::string update(time_t at, const std::string &values)
{
    const std::string argument = std::to_string(static_cast<long long>(at)) + ":" + values;
    const char *arguments[] = {argument.c_str()};
    const std::string error = while_locked([&] { return rrd_update_r(working.c_str(), nullptr, 1, arguments); });
    if (!error.empty())
        return locked(error) ? error + " (still locked by another program after " +
                                   std::to_string(lock_wait.count()) + " s)"
                             : error;
    last_update = at;
    return "";
}

static void keep_crossings(const Exported &exported)
{
    const std::string file = crossings_file(stored);
    for (int i = 0; i < sensor_count; ++i) {
        if (!exported.crossed_at[i] || !exported.crossed_celsius[i] || *exported.crossed_at[i] >= 1e11)
            continue;
        const auto at = static_cast<time_t>(*exported.crossed_at[i]);
        if (at <= crossed[i])
            continue;
        set_aside_if_link(file);
        set_aside_if_link(file + ".tmp");
        const std::string why = add_crossing(file, {at, i, exported.crossed_key[i], *exported.crossed_celsius[i]});
        if (why.empty()) {
            crossed[i] = at;
            cleared(crossing_trouble, "the crossings are kept again");
        } else {
            trouble(crossing_trouble, why);
        }
    }
}

static void open_store();

static void take(const Exported &exported)
{
    keep_crossings(exported);
    const std::optional<Poll> poll = poll_of(exported);
    if (!poll)
        return;
    if (poll->at <= last_update) {
        // The same export read twice is no news; an older poll means the clock went back.
        if (poll->at < last_update && !said_time) {
            std::fprintf(stderr, "%s: a poll of %lld is older than the last one kept (%lld): the clock went back; "
                         "polls are skipped until they are newer\n", me, static_cast<long long>(poll->at),
                         static_cast<long long>(last_update));
            said_time = true;
        }
        return;
    }
    // A reading stands for the cycle before it.
    const double cycle = poll->cycle >= 0 ? poll->cycle : 60;
    const time_t span = std::max<time_t>(static_cast<time_t>(cycle), 1);
    std::string why;
    // A link put in place of the working file: the next poll starts from the stored copy.
    if (set_aside_if_link(working))
        open_store();
    if (!exists(working)) {
        why = create_history(working, poll->at - span - 1);
        if (why.empty())
            last_update = poll->at - span - 1;
        else
            unlink(working.c_str());  // what a full disk left of it
    }
    std::string unknown = "U";
    for (int i = 1; i < sensor_count; ++i)
        unknown += ":U";
    // Readings that stopped for longer than the freshness limit leave a gap up to this poll's
    // span, not a line drawn through the silence.
    if (why.empty() && last_update > 0 && static_cast<double>(poll->at - last_update) > freshness_limit(cycle) &&
        poll->at - span > last_update)
        why = update(poll->at - span, unknown);
    std::string values;
    for (int i = 0; i < sensor_count; ++i) {
        if (i > 0)
            values += ':';
        char number[32] = "U";
        if (poll->celsius[i])
            std::snprintf(number, sizeof number, "%.1f", *poll->celsius[i]);
        values += number;
    }
    if (why.empty())
        why = update(poll->at, values);
    if (!why.empty()) {
        trouble(update_trouble, "cannot update " + working + ": " + why + "; polls are skipped until it works");
        // A file damaged while it is used goes aside too; the next poll starts from the stored
        // copy, or afresh.
        if (exists(working) && !check_history(working).empty()) {
            open_store();
            update_trouble.now.clear();
        }
        return;
    }
    cleared(update_trouble, working + " is updated again");
    said_time = false;
    if (last_sync == 0)
        last_sync = poll->at;
    if (poll->at - last_sync >= sync_interval) {
        sync_store();
        last_sync = poll->at;
    }
}

// Finds the working file: the one in memory when it is a good history, else the stored copy
// (copied into memory), else none yet: the first poll creates it.
static void open_store()
{
    set_aside_if_link(working);
    set_aside_if_link(stored);
    set_aside_if_damaged(working);
    if (working != stored) {
        if (!exists(working)) {
            set_aside_if_damaged(stored);
            if (exists(stored)) {
                const std::string why = copy_whole(stored, working);
                synced_bytes = 0;
                if (!why.empty())
                    std::fprintf(stderr, "%s: %s\n", me, why.c_str());
            }
        }
    }
    if (exists(working)) {
        time_t last = -1;
        while_locked([&] {
            last = rrd_last_r(working.c_str());
            return last < 0 ? -1 : 0;
        });
        last_update = last > 0 ? last : 0;
    }
    for (const Crossing &crossing : read_crossings(crossings_file(stored)))
        crossed[crossing.sensor] = std::max(crossed[crossing.sensor], crossing.at);
}

static void take_export(const std::string &path)
{
    Exported exported;
    if (!read_export(path, exported)) {
        trouble(export_trouble, "cannot read " + path + ": " + std::strerror(errno));
        return;
    }
    // thermel puts each export in place whole: anything else is no poll.
    if (!exported.fault.empty()) {
        trouble(export_trouble, path + " is no readings export (" + exported.fault + "): nothing is taken from it");
        return;
    }
    cleared(export_trouble, "reads " + path + " again");
    take(exported);
}

static void stop(int)
{
    stopping = 1;
}

// Watches the export's folder until a signal ends it; a folder that is missing is looked for
// again every few seconds.
static void watch(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) {
        std::fprintf(stderr, "%s: cannot watch %s: %s\n", me, folder.c_str(), std::strerror(errno));
        return;
    }
    int watch = -1;
    std::vector<char> events(64 * (sizeof(inotify_event) + 256));
    while (stopping == 0) {
        if (watch < 0) {
            watch = inotify_add_watch(watcher, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
            if (watch < 0)
                trouble(export_trouble, "cannot watch " + folder + ": " + std::strerror(errno) + "; looking again every 5 s");
            else if (exists(path))
                take_export(path);
        }
        pollfd wait{watcher, POLLIN, 0};
        if (poll(&wait, 1, watch < 0 ? 5000 : -1) <= 0)
            continue;
        for (;;) {
            const ssize_t got = read(watcher, events.data(), events.size());
            if (got <= 0)
                break;
            bool fresh = false;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    inotify_rm_watch(watcher, watch);
                    watch = -1;
                } else if (event->len > 0 && name == event->name) {
                    fresh = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // Several exports at once: only the newest is there to read.
            if (fresh)
                take_export(path);
        }
    }
    close(watcher);
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "[--replay EXPORT...]",
    .about = "Keeps the history of thermel's readings, fed after every poll from the readings\n"
             "export of the thermel.ini beside it: the service thermel-history.service.\n",
    .options_help = "  --replay           take the EXPORT files as polls, in turn, then end\n",
    .page = "thermel-history(8)",
    .options = {{"replay", no_argument, nullptr, 'r'}},
    .short_options = "",
    .most_operands = -1,
};

int main(int argc, char **argv)
{
    bool replay = false;
    std::vector<std::string> exports;
    if (const int status = read_command_line(argc, argv, command_line, [&](int, const char *) { replay = true; }, exports);
        status >= 0)
        return status;
    if (replay == exports.empty())
        return usage_error(command_line);
    if (load_settings(argv[0]) != 0)
        return 1;
    const std::string export_path = iniparser_getstring(pINI, "EXPORT:textfile", "");
    if (!replay && export_path.empty()) {
        std::fprintf(stderr, "%s: no EXPORT:textfile in thermel.ini: no readings to keep\n", me);
        return 1;
    }
    stored = stored_history();
    working = working_history().empty() ? stored : working_history();
    open_store();

    if (replay) {
        for (const std::string &file : exports)
            take_export(file.c_str());
    } else {
        struct sigaction action {};
        action.sa_handler = stop;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        watch(export_path);
    }
    sync_store();
    if (std::getenv("THERMEL_HISTORY_BYTES") != nullptr)
        std::fprintf(stderr, "%s: %lld bytes written to storage\n", me, synced_bytes);
    return 0;
}
