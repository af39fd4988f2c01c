/*
 * Hands the process's arguments to runHullpeel and returns its result as the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) { return runHullpeel(argc, argv); }
