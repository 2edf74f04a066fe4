#pragma once

// The process entry: parses the command line, binds the private display calls,
// finds the built-in display and runs the command. Returns the exit status of a
// command that returns; the others end the process themselves.
int run_lidgate(int argc, const char *const argv[]);
