// Stands in for a user's action program: appends "action [argv0] [argv1] ..." to $ACTION_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::string line = "action";
    for (int i = 0; i < argc; ++i)
        line += std::string(" [") + argv[i] + "]";
    line += "\n";
    const char *log = std::getenv("ACTION_LOG");
    const int fd = log != nullptr ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
    if (fd < 0 || write(fd, line.data(), line.size()) < 0)
        return 1;
    close(fd);
    return 0;
}
