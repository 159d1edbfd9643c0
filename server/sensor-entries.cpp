// The configuration file and its per-sensor key lists: the full key names of each sensor
// section "0" to "7", in file order.
#include "sensor-entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// What a file that is no regular file is, for the message that refuses it.
static const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of an unknown kind";
}

dictionary *load_configuration(const char *path)
{
    // Only a regular file, after links, is a configuration: the library would read a folder as
    // an empty file, block for ever opening a FIFO and read a device such as /dev/zero without
    // end. A path that cannot be looked at is left to the library, which says so itself.
    struct stat info {};
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode))
            std::fprintf(stderr, "%s: %s\n", path, std::strerror(EISDIR));
        else
            std::fprintf(stderr, "%s: Not a regular file but %s\n", path, kind_of(info.st_mode));
        return nullptr;
    }
    return iniparser_load(path);
}

const char *sensor_section(int index)
{
    static const char *const names[sensor_count] = {"0", "1", "2", "3", "4", "5", "6", "7"};
    return names[index];
}

bool rise_key(std::string_view key)
{
    return key.find(":tu") != std::string_view::npos;
}

bool fall_key(std::string_view key)
{
    return key.find(":td") != std::string_view::npos;
}

SensorEntries load_sensor_entries(const dictionary *ini)
{
    SensorEntries entries;
    for (int i = 0; i < sensor_count; ++i) {
        int count = iniparser_getsecnkeys(ini, sensor_section(i));
        if (count <= 0)
            continue;
        entries[i].resize(static_cast<size_t>(count));
        iniparser_getseckeys(ini, sensor_section(i), entries[i].data());
    }
    return entries;
}

bool take_message_mark(std::string &remark)
{
    const size_t first = remark.find_first_not_of(" \t");
    if (first == std::string::npos || remark[first] != '!')
        return false;
    remark.erase(first, 1);
    return true;
}
