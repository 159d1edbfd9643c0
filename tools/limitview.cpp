// limitview: lists each sensor's name and its rise or fall entries from ./thermel.ini.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <iniparser/iniparser.h>

#include "sensor-entries.h"

static const char *const version = "v" THERMEL_VERSION;

// Entries per output line unless the command line says otherwise; also taken for a row count
// of 0, with which no line could ever be broken.
constexpr uint8_t default_rows = 10;

static int usage()
{
    printf("\r\nlimitview %s\r\n", version);
    puts("\r\nlimitview tu [rows] -> Liste der Temperaturen für Anstieg\r");
    puts("limitview td [rows] -> Liste der Temperaturen für Abfall\r\n\r");
    return 1;
}

// Lists the keys of one sensor section: its name, and the entries whose full key name holds
// filter, 40 columns each. A line ends behind an entry whose position among all keys of the
// section is a multiple of rows.
static void list_section(const dictionary *ini, int index, const std::vector<const char *> &keys,
                         const std::string &filter, uint8_t rows)
{
    for (size_t position = 0; position < keys.size(); ++position) {
        const char *key = keys[position];
        const char *value = iniparser_getstring(ini, key, nullptr);
        if (std::strstr(key, ":name") != nullptr)
            printf("name %d: %s\r\n", index, value != nullptr ? value : "-");
        if (std::strstr(key, filter.c_str()) != nullptr) {
            const std::string line = std::string(key) + " " + (value != nullptr ? value : "");
            printf("%-40s", line.c_str());
            if (position % rows == 0)
                puts("\r");
        }
    }
    puts("\r\n\r");
}

int main(int argc, char **argv)
{
    // The selector passes when it holds "tu" (rise entries) or else "td" (fall entries).
    const char *selector = argc > 1 ? argv[1] : "";
    const char *kind = std::strstr(selector, "tu") != nullptr ? "tu" : std::strstr(selector, "td") != nullptr ? "td" : nullptr;
    if (kind == nullptr)
        return usage();
    const std::string filter = std::string(":") + kind;

    // The row count keeps the low 8 bits of the number given: -1 is 255, 266 is 10.
    uint8_t rows = default_rows;
    if (argc > 2)
        rows = static_cast<uint8_t>(std::strtol(argv[2], nullptr, 10));
    if (rows == 0)
        rows = default_rows;

    // A file that cannot be loaded lists eight empty sections; the library has said why.
    dictionary *ini = load_configuration("thermel.ini");
    const SensorEntries entries = load_sensor_entries(ini);
    for (int i = 0; i < sensor_count; ++i)
        list_section(ini, i, entries[i], filter, rows);
    if (ini != nullptr)
        iniparser_freedict(ini);
    return 0;
}
