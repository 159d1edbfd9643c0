// What the fuzz targets share: a scratch folder for the files they write, and quiet outputs.
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <iniparser/iniparser.h>

static std::string folder;

// Removes the folder and the one file the targets write into it.
static void remove_folder()
{
    unlink((folder + "/thermel.ini").c_str());
    rmdir(folder.c_str());
}

std::string scratch_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = base + "/thermel-fuzz-XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        std::abort();
    folder = path;
    std::atexit(remove_folder);
    return path;
}

static int quiet(const char *, ...)
{
    return 0;
}

void silence()
{
    iniparser_set_error_callback(quiet);
    stdout = std::fopen("/dev/null", "w");
    stderr = std::fopen("/dev/null", "w");
}
