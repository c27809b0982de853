// Prints the command-line flags of its own process as the handler reads them.
#include <cstdio>

#include "halvoran/ipc/handler_state.hpp"

int main() {
    std::printf("as_server=%d without_option=%d\n", libhalvoran::ipc::STARTED_AS_SERVER() ? 1 : 0,
                libhalvoran::ipc::STARTED_WITHOUT_OPTION() ? 1 : 0);
    return 0;
}
