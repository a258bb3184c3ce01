#pragma once
// Telling the service manager how start-up and stopping go (systemd's sd_notify, for a unit of
// Type=notify). Each does nothing when the process was not started with NOTIFY_SOCKET.

namespace orvo {

// "READY=1": the sockets accept connections; systemd counts the service as started from now.
void notify_ready();

// "STOPPING=1": a stop has begun.
void notify_stopping();

}  // namespace orvo
