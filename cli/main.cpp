/*
 * Passes the command line to run_lidgate and returns its result as the exit status.
 */
#include "cli/entry.h"

int main(int argc, char *argv[]) { return run_lidgate(argc, argv); }
