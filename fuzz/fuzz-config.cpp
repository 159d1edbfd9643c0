// Fuzz target: a configuration text loaded as thermel loads it, then evaluations of fuzzed
// station replies with the simulation on. Notifications and program starts are recorded, not run.
//
// Input: configuration text, a NUL, four bytes for the simulation (sensor, step, lower and
// upper bound), then station replies of 25 bytes each (report bytes 0 to 24), eight at most.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launch-recorder.h"
#include "scratch.h"
#include "sensor-loop.h"

static std::string folder;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    folder = scratch_folder();
    silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *end = data + size;
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const uint8_t *replies = nul != nullptr ? nul + 1 : end;
    uint8_t simulation[4] = {};
    for (int i = 0; i < 4 && replies < end; ++i)
        simulation[i] = *replies++;

    std::string text(reinterpret_cast<const char *>(data), static_cast<size_t>((nul != nullptr ? nul : end) - data));
    char debug[160];
    std::snprintf(debug, sizeof debug, "\n[DEBUG]\nsensor = %d\ntemp_diff = %d.%d\ntemp_min = %d\ntemp_max = %d\n",
                  simulation[0] % 10 - 1, static_cast<int8_t>(simulation[1]) / 10, simulation[1] % 10,
                  static_cast<int8_t>(simulation[2]), static_cast<int8_t>(simulation[3]));
    text += debug;
    const std::string ini = folder + "/thermel.ini";
    FILE *file = std::fopen(ini.c_str(), "w");
    if (file == nullptr)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    shell_commands.clear();
    started_programs.clear();
    if (init_sensor_loop((folder + "/thermel").c_str()) == 0) {
        for (int poll = 0; poll < 8 && replies < end; ++poll) {
            // The buffer as the poll cycle leaves it: the request, then what the reply covers.
            unsigned char buffer[256] = {0x7B, 0x03, 0x40, 0x7D};
            const size_t length = static_cast<size_t>(end - replies) < 25 ? static_cast<size_t>(end - replies) : 25;
            std::memcpy(buffer, replies, length);
            replies += length;
            sensor_loop(program_dir, buffer, length);
        }
        iniparser_freedict(pINI);
        pINI = nullptr;
    }
    return 0;
}
