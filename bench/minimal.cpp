// The smallest C++ program that prints one line, built as lidgate is: the yardstick
// for lidgate's start-up (bench/run-startup).
#include <cstdio>

int main() {
    std::printf("%s\n", "Usage: lidgate status | verify | brightness | dim | off [--dim] | on [--brightness <level>]");
    return 0;
}
