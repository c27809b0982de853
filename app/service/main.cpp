#include <csignal>

int main() {
    // A write to a peer that has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}
