// The main() of every benchmark program: runs its run() and reports an
// escaping error. The error still unwinds first, so an agent the program
// started is stopped.
#include <cstdio>
#include <exception>

#include "bench_support.hpp"

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
