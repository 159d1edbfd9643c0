// Stands in for the launch module in the fuzz targets: records what would be run, runs nothing.
#pragma once

#include <string>
#include <vector>

struct Started {
    std::string path;               // the action program's path
    std::vector<std::string> argv;  // its argument list, program name first
};

extern std::vector<std::string> shell_commands;  // notification command lines, in order
extern std::vector<Started> started_programs;
