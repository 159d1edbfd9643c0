// The watch on the readings export's folder, for the programs that act on each poll's export as
// it is written (the bot's alarms, the MQTT bridge): inotify on the folder, for the file put in
// place (thermel renames it there) or written anew, and for the folder itself going, as
// /run/thermel does with thermel's service; a missing folder is looked for again every few
// seconds.
#pragma once

#include <string>

// Seconds between two looks for a missing folder.
constexpr double export_look_again = 5;

struct ExportWatch {
    int fd = -1;           // inotify's; -1: nothing is watched
    int wd = -1;           // the folder's watch, -1 while it is missing
    std::string folder, name;
    double look_at = 0;    // CLOCK_MONOTONIC seconds of the next look for the folder
    bool missing = false;  // said that it cannot be watched
    ExportWatch() = default;
    ExportWatch(const ExportWatch &) = delete;
    ExportWatch &operator=(const ExportWatch &) = delete;
    ~ExportWatch();
};

// Opens the inotify descriptor for the export at path; false when it cannot be, errno saying why.
bool open_export_watch(ExportWatch &watch, const std::string &path);

// Watches the folder when it is there; true when that begins now. A folder that cannot be
// watched is said once on standard error after me, and looked for again at look_at; once it
// can, that is said too.
bool add_export_watch(ExportWatch &watch, const char *me);

// True when the watch waits for its folder and the time to look again has come.
bool export_look_due(const ExportWatch &watch);

// Reads the pending events; true when one was for the export. The folder removed or moved away
// ends its watch, and it is looked for at once.
bool export_changed(ExportWatch &watch);
