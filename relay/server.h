// The relay: one thread, one readiness loop, fixed tables.
#pragma once

// Address on which the relay listens and the tool connects.
inline constexpr unsigned short relay_port = 47615;
