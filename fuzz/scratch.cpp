// Scratch folder of the fuzz targets, for the configuration files they write.
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
