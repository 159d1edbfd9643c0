// Scratch folder of the fuzz targets, for the configuration files they write.
#pragma once

#include <string>

// A new folder in TMPDIR (scripts/fuzz points it into /dev/shm), else in memory-backed /dev/shm
// where there is one (a disk-backed one slows the targets about threefold), else in /tmp;
// removed with its thermel.ini at exit. Aborts when none can be made.
std::string scratch_folder();
