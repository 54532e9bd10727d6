// A socket layer for driving the relay's slots in-process with made-up
// socket values: linked into the relay's unit tests and fuzz target in place
// of the platform's network file, it records what the relay sends and closes.
// A send to a socket in `stalled` sends nothing: a send that would wait
// reports the time run out, one that does not reports 0 bytes taken.
// Every other call fails (no socket is made, connected or listened on).
#pragma once

#include <string>
#include <vector>

#include "platform/network.h"

struct fake_network {
    struct send_record {
        os_socket sock;
        std::string bytes;
    };
    std::vector<send_record> sent;
    std::vector<os_socket> closed;
    std::vector<os_socket> stalled;
};

// The one fake network of the program.
extern fake_network fake_net;
