#ifndef HULLPEEL_CLI_DRIVER_H
#define HULLPEEL_CLI_DRIVER_H

// One whole run of the tool on the process's arguments: the title, the usage
// or the strip job with every message it prints. Returns the exit status.
int runHullpeel(int argc, char** argv);

#endif
