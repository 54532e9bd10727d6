#include "relay/server.h"

#include "cli/commands.h"
#include "cli/console.h"

int relay_main() {
    out("error: not built yet\n");
    return 2;
}
