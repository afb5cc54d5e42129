// Continuous polling: while it is switched on (NOTIF value "Active") and
// clients subscribe parameters on the notification channels, the thread
// polls every subscribed parameter with ACTION 5, pass after pass. Channel
// 0's subscriptions are served once; channels 1 to 3 on every pass.
#pragma once

#include <cstdint>

// Thread body; `running` is the main thread's word, cleared at the end.
void QueryThread(uint32_t* running);
