// The do-nothing program of the benchmark: links the libraries thermel links and pauses as
// thermel does in a poll cycle (one second, then the poll cycle), CYCLES times.
#include <unistd.h>

#include <cstdlib>

#include <hidapi/hidapi.h>
#include <iniparser/iniparser.h>

int main(int argc, char **argv)
{
    // Never true: the calls only keep both libraries linked and loaded.
    if (argc > 99) {
        iniparser_freedict(iniparser_load("/dev/null"));
        hid_exit();
    }
    for (long cycle = argc > 1 ? std::atol(argv[1]) : 1; cycle > 0; --cycle) {
        sleep(1);
        sleep(60);
    }
    return 0;
}
