// A station for the fuzz targets that drive its frame and datagram handlers: built from
// a valid configuration in a private directory on a fake clock, with a framed connection
// over a local socket pair whose far end is drained, so handlers can write frames and
// nothing reaches a network.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "station/session.hpp"
#include "station/station.hpp"

namespace fuzzing {

[[noreturn]] inline void fault(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

// The private directory (created once); configurations are written there.
const std::string& workDir();

struct Rig {
    std::shared_ptr<station::Station> st;
    std::unique_ptr<station::Framed> framed;
    int far = -1;  // the other end of the socket pair
    ~Rig();
    // Reads and drops whatever the handlers wrote; returns the frames' types in order.
    std::vector<uint16_t> drain();

private:
    station::Bytes pending_;
};

// A fresh station for protocol major 2 or 3 with callsign Q0FUZ and talk group 91; the
// certificate directory is emptied first.
std::unique_ptr<Rig> makeRig(uint16_t major);

}  // namespace fuzzing
