// test_link: the GoogleTest cases, or one of the probe modes below, which the
// process-level drivers use to run a single link operation in a process of
// its own. ensure_relay starts "this executable" as the relay, so the mode
// "relay" runs the real relay_main, as the tool's own dispatch does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"
#include "ops/render.h"
#include "relay/link.h"
#include "relay/server.h"

namespace {

// The relay preamble as a command runs and prints it.
void preamble() {
    std::string out;
    render_preamble(&out, op_relay_preamble());
    std::fwrite(out.data(), 1, out.size(), stdout);
}

int usage() {
    std::printf("test_link [gtest options] | relay | ensure | open-link | foreground |"
                " is-app <window> | title <window> | ensure-once-deleted <marker>\n");
    return 2;
}

os_window window_arg(const char* text) {
    return static_cast<os_window>(std::strtoull(text, nullptr, 0));
}

// Creates `marker`, then waits (up to 20 s) until the driver has deleted this
// executable, so that the relay's process cannot be created from it.
int ensure_once_deleted(const char* marker) {
    std::string self = os_self_exe();
    {
        os_file m(os_fopen(marker, "wb"));
        if (!m) return 3;
    }
    std::uint32_t start = os_tick_ms();
    for (;;) {
        os_file probe(os_fopen(self.c_str(), "rb"));
        if (!probe) break;
        if (os_tick_ms() - start > 20000) return 4;
        probe.reset();
        os_sleep_ms(20);
    }
    preamble();
    return 0;
}

int probe(int argc, char** argv) {
    std::string mode = argv[1];
    if (mode == "relay") return relay_main();
    if (mode == "ensure") {
        preamble();
        return 0;
    }
    if (mode == "open-link") {
        open_app_link();
        return 0;
    }
    if (mode == "foreground") {
        std::printf("%llu\n", static_cast<unsigned long long>(os_foreground_window()));
        return 0;
    }
    if (mode == "is-app" && argc == 3) {
        std::printf("%d\n", is_app_window(window_arg(argv[2])));
        return 0;
    }
    if (mode == "title" && argc == 3) {
        // UTF-16 units in hex, so that the conversion itself is what is seen.
        for (char16_t u : os_window_title(window_arg(argv[2])))
            std::printf("%04x ", static_cast<unsigned>(u));
        std::printf("\n");
        return 0;
    }
    if (mode == "ensure-once-deleted" && argc == 3) return ensure_once_deleted(argv[2]);
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--gtest", 7) != 0) {
        os_stdout_binary();
        if (!os_net_start()) return 2;
        int r = probe(argc, argv);
        std::fflush(stdout);
        os_net_stop();
        return r;
    }
    testing::InitGoogleTest(&argc, argv);
    if (!os_net_start()) return 2;
    int r = RUN_ALL_TESTS();
    os_net_stop();
    return r;
}
