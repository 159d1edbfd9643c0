// Fuzz target: the listing tool's whole run over a fuzzed thermel.ini.
//
// Input: the row count as one byte, a selector byte (tu, td, or a longer or foreign one), then
// the configuration text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <iniparser/iniparser.h>

#include "scratch.h"

#define main limitview_main
#include "../tools/limitview.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (chdir(scratch_folder().c_str()) != 0)
        std::abort();
    silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const selectors[] = {"tu", "td", "tux", "xtd", "xy", "tdtu", "TU", ""};
    std::string rows = std::to_string(static_cast<int8_t>(data[0]) * 3);
    char *argv[] = {const_cast<char *>("limitview"), const_cast<char *>(selectors[data[1] % 8]), rows.data(), nullptr};
    FILE *file = std::fopen("thermel.ini", "w");
    if (file == nullptr)
        std::abort();
    std::fwrite(data + 2, 1, size - 2, file);
    std::fclose(file);
    limitview_main(data[1] & 0x80 ? 2 : 3, argv);
    return 0;
}
