// The watch on the readings export's folder.
#include "export-watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Tells a caller when the export has been replaced or rewritten, by draining a non-blocking
// inotify descriptor. The descriptor lasts as long as the ExportWatch, while wd comes and goes
// with the folder. open_export_watch comes first, then add_export_watch; once export_changed has
// dropped wd, export_look_due says when to add it again.
static double monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ExportWatch::~ExportWatch()
{
    if (fd >= 0)
        close(fd);
}

bool open_export_watch(ExportWatch &watch, const std::string &path)
{
    const size_t slash = path.rfind('/');
    // "x.prom" gives ".", "/x.prom" gives "/", "/run/thermel/x.prom" gives "/run/thermel".
    watch.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    watch.name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Non-blocking, so that the read loop in export_changed ends once the queue is empty instead
    // of waiting there.
    watch.fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return watch.fd >= 0;
}

bool add_export_watch(ExportWatch &watch, const char *me)
{
    watch.wd = inotify_add_watch(watch.fd, watch.folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    if (watch.wd < 0) {
        if (!watch.missing)
            std::fprintf(stderr, "%s: cannot watch %s for the export: %s; looking again every %d s\n", me,
                         watch.folder.c_str(), std::strerror(errno), static_cast<int>(export_look_again));
        watch.missing = true;
        watch.look_at = monotonic() + export_look_again;
        return false;
    }
    if (watch.missing)
        std::fprintf(stderr, "%s: watches %s for the export again\n", me, watch.folder.c_str());
    watch.missing = false;
    return true;
}

bool export_look_due(const ExportWatch &watch)
{
    return watch.fd >= 0 && watch.wd < 0 && monotonic() >= watch.look_at;
}

bool export_changed(ExportWatch &watch)
{
    bool changed = false;
    // Aligned for the cast below, and large enough for an event with the longest file name.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; watch.fd >= 0 && (got = read(watch.fd, buffer, sizeof buffer)) > 0;) {
        for (char *at = buffer; at < buffer + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            if (event->wd == watch.wd && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
                // A moved folder would keep its watch under its new path, so it is removed
                // explicitly.
                inotify_rm_watch(watch.fd, watch.wd);
                watch.wd = -1;
                // Zero lies in the past, so export_look_due is true at once.
                watch.look_at = 0;
            } else if (event->len > 0 && watch.name == event->name) {
                changed = true;
            }
            // len includes the NULs that pad the name, so this reaches the next event.
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}
