// What the fuzz targets share: a scratch folder for the files they write, and quiet outputs.
#pragma once

#include <string>

// A new folder in TMPDIR (scripts/fuzz points it into /dev/shm), else in memory-backed /dev/shm
// where there is one (a disk-backed one slows the targets about threefold), else in /tmp;
// removed with its thermel.ini at exit. Aborts when none can be made.
std::string scratch_folder();

// Sends the messages of iniparser and thermel's standard output and error to nowhere. The
// sanitizers write to descriptor 2 themselves, libFuzzer through the stream it took at start.
void silence();
