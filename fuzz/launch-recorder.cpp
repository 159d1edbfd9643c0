// Stands in for the launch module in the fuzz targets: records what would be run, runs nothing.
// Linked in place of server/launch.cpp, so that libFuzzer keeps system() and fork() for its
// own workers (-fork, -jobs, -merge).
#include "launch-recorder.h"

#include "launch.h"

std::vector<std::string> shell_commands;
std::vector<Started> started_programs;

int run_shell(const std::string &command)
{
    shell_commands.push_back(command);
    return 0;
}

pid_t start_program(const std::string &path, char *const argv[], const std::string &)
{
    Started started{path, {}};
    for (char *const *arg = argv; *arg != nullptr; ++arg)
        started.argv.emplace_back(*arg);
    started_programs.push_back(started);
    return 99999;  // as the parent of a started program
}
