#pragma once

namespace orvo::threads {

// Names the calling thread, so that top -H, ps -L and perf tell the pools and the I/O threads
// apart; at most 15 characters.
void name_this_thread(const char* name);

}  // namespace orvo::threads
