// The configuration file and its per-sensor key lists: the full key names of each sensor
// section "0" to "7", in file order.
#include "sensor-entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

dictionary *load_configuration(const char *path)
{
    struct stat info {};
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(EISDIR));
        return nullptr;
    }
    return iniparser_load(path);
}

const char *sensor_section(int index)
{
    static const char *const names[sensor_count] = {"0", "1", "2", "3", "4", "5", "6", "7"};
    return names[index];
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
