#include "util/service_manager.hpp"

#include <systemd/sd-daemon.h>

namespace orvo {

// A manager that cannot be told only loses the news; the server serves the same.
void notify_ready() {
  sd_notify(0, "READY=1");
}

void notify_stopping() {
  sd_notify(0, "STOPPING=1");
}

}  // namespace orvo
