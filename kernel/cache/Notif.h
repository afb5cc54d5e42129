// Notification channels of the shared cache: channel 0 is the kernel's own
// (every parameter somebody read through ODBC_GetCurrent), channels 1 to 3
// belong to client processes. A channel holds a subscription bit per entry
// index and a queue of the subscribed entries whose current value changed.
#pragma once

#include <cstdint>

#include "cache/CashQue.h"
#include "TsExport.h"

// Claims a free client channel for the calling process; NULL when all three
// are taken.
TS_EXPORT notif* NotifCreate();
// Subscribes e on ch; with queueNow e is queued at once as well. 0 when ch is
// a client channel of another process (or no channel, or e no entry), else 1.
TS_EXPORT int NotifSet(notif* ch, cashcnf* e, int queueNow);
// Drops the subscription of e, or of every entry for NULL. 0 when not the owner.
TS_EXPORT int NotifClr(notif* ch, cashcnf* e);
// The next changed entry that is still subscribed; NULL when none is pending
// or the caller does not own ch (channel 0 has no owner).
TS_EXPORT cashcnf* NotifChk(notif* ch);
// Gives the channel back. 0 when not the owner.
TS_EXPORT int NotifClose(notif* ch);

// Queues e on every active channel that subscribed to it (cache lock held).
void NotifSignal(cashcnf* e);
// Appends e to the queue of channel `number` unless it is pending there.
void NotifInsert(notif* ch, int number, cashcnf* e);
// Frees client channels whose owner process has gone; 1 when any active
// channel has a subscription (the main thread, once a second).
int NotifCheck();

// Number of a channel (0..3), or -1 when ch is not one of the four.
int NotifNumber(const notif* ch);
