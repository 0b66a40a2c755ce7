// A loopback TCP port that nothing listens on at the moment of the call.
#pragma once

namespace kovra::testing {

// Binds 127.0.0.1:0, reads the port the system chose and closes the socket.
// Connections to the port are refused until someone else takes it.
int UnusedLoopbackPort();

}  // namespace kovra::testing
