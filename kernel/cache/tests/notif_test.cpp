/*
 * Exercises change notification: a client creates a channel, subscribes cache entries to it, and
 * takes changed entries off its queue one at a time. The tests signal a change through Changed and
 * read the result with Drain, so subscription bits, queue links and delivery order are checked
 * together. Channels live in the mapped cache queue that processes share, so several tests run a
 * child process that remaps it and acts as a foreign or vanished owner. Later cases cover
 * ownership by process id and start, reclaiming of abandoned channels, and entries whose index the
 * subscription bitmap cannot hold.
 */
#include "cache/Notif.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "tests/CashFixture.h"
#include "Process.h"

namespace {

using NotifTest = CashTest;

cashcnf* Param(uint32_t id) {
  cashcnf* e = CurCashGet(kKindParam, id, 1);
  e->flags2 |= kF2Loaded;
  return e;
}

// A new current value, as the consumer signals it.
void Changed(cashcnf* e) {
  // The lock is held until the function returns, so it covers the whole signal.
  CASH_LOCK(lock);
  NotifSignal(e);
}

// Takes until NotifChk returns null, so the channel's queue is empty afterwards and the ids stand
// in delivery order.
std::vector<uint32_t> Drain(notif* ch) {
  std::vector<uint32_t> ids;
  while (cashcnf* e = NotifChk(ch)) ids.push_back(e->oid);
  return ids;
}

TEST_F(NotifTest, EachChangedSubscribedEntryIsDeliveredOnceInOrder) {
  Map();
  cashcnf *a = Param(1), *b = Param(2), *c = Param(3);
  notif* ch = NotifCreate();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(NotifNumber(ch), 1);
  ASSERT_EQ(NotifSet(ch, a, 0), 1);
  ASSERT_EQ(NotifSet(ch, b, 0), 1);
  // The unary plus hands EXPECT_EQ a copy of the value; the macro takes its arguments by
  // reference, and the field itself is not bound.
  EXPECT_EQ(+ch->nSubs, 2u);
  EXPECT_EQ(NotifSet(ch, b, 0), 1);  // a repeated subscription counts once
  EXPECT_EQ(+ch->nSubs, 2u);

  Changed(b);
  Changed(c);  // not subscribed
  Changed(a);
  Changed(b);  // changed twice before the owner looked
  // b was signalled first and keeps that place: its second signal, arriving while it is still
  // queued, neither adds it again nor moves it behind a.
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(+ch->oFirst, 0u);
  EXPECT_EQ(+ch->oLast, 0u);

  // queueNow delivers the present value without a change.
  ASSERT_EQ(NotifSet(ch, c, 1), 1);
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{3}));
  Changed(c);
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{3}));
}

TEST_F(NotifTest, AnUnsubscribedPendingEntryIsSkipped) {
  Map();
  cashcnf *a = Param(1), *b = Param(2), *c = Param(3);
  notif* ch = NotifCreate();
  for (cashcnf* e : {a, b, c}) NotifSet(ch, e, 0);
  Changed(a);
  Changed(b);
  Changed(c);
  // b sits in the middle of the queue here, so a and c on either side must still be reached.
  ASSERT_EQ(NotifClr(ch, b), 1);
  EXPECT_EQ(+ch->nSubs, 2u);
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{1, 3}));
  // b can be queued again later once subscribed anew.
  NotifSet(ch, b, 0);
  Changed(b);
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{2}));
  // Clearing all drops every subscription.
  Changed(a);
  // A null entry means all subscriptions, and the signal already pending for a goes with them.
  ASSERT_EQ(NotifClr(ch, nullptr), 1);
  EXPECT_EQ(+ch->nSubs, 0u);
  EXPECT_TRUE(Drain(ch).empty());
}

TEST_F(NotifTest, ChannelZeroIsNeverTakenFromAndThreeClientsAtMost) {
  cashque* q = Map();
  cashcnf* a = Param(1);
  notif* zero = &q->Notif[0];
  EXPECT_EQ(NotifCheck(), 0);
  // Channel zero becomes active through the subscription itself, without NotifCreate.
  ASSERT_EQ(NotifSet(zero, a, 1), 1);
  EXPECT_EQ(+zero->Active, 1u);
  EXPECT_EQ(NotifChk(zero), nullptr);
  // The head still holds a's offset, so the refused take removed nothing.
  EXPECT_EQ(+q->Notif[0].oFirst, CashOffset(a));
  EXPECT_EQ(NotifCheck(), 1);

  notif* chs[3];
  for (notif*& ch : chs) ASSERT_NE(ch = NotifCreate(), nullptr);
  EXPECT_EQ(NotifCreate(), nullptr);
  EXPECT_EQ(NotifClose(chs[1]), 1);
  // A closed channel is handed out again, even from between two that are in use.
  EXPECT_EQ(NotifCreate(), chs[1]);
  // Not a channel, not an entry.
  EXPECT_EQ(NotifSet(reinterpret_cast<notif*>(reinterpret_cast<char*>(chs[0]) + 4), a, 0), 0);
  EXPECT_EQ(NotifSet(chs[0], reinterpret_cast<cashcnf*>(reinterpret_cast<char*>(a) + 4), 0), 0);
  // The sentinel is at a proper entry position, unlike the shifted pointer above, yet it cannot be
  // subscribed.
  EXPECT_EQ(NotifSet(chs[0], CashEntryAt(CashSentinel(kKindParam)), 0), 0);
}

TEST_F(NotifTest, OnlyTheOwnerUsesAClientChannel) {
  Map();
  cashcnf* a = Param(1);
  notif* mine = NotifCreate();
  ASSERT_EQ(NotifSet(mine, a, 1), 1);
  const int code = tk::RunInChild([&] {
    if (!Remap()) return 10;
    // The child finds the channel by number in its own mapping; each refused call has its own exit
    // code, so a failure names the step.
    notif* ch = &CashQue->Notif[NotifNumber(mine)];
    cashcnf* e = CurCashGet(kKindParam, 1, 0);
    if (NotifSet(ch, e, 0) != 0) return 1;
    if (NotifClr(ch, nullptr) != 0) return 2;
    if (NotifChk(ch) != nullptr) return 3;
    if (NotifClose(ch) != 0) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(+mine->nSubs, 1u);
  EXPECT_EQ(+mine->Active, 1u);
  EXPECT_EQ(Drain(mine), (std::vector<uint32_t>{1}));
}

TEST_F(NotifTest, TheChannelOfAGoneOwnerIsFreedAndHandedOutEmpty) {
  cashque* q = Map();
  Param(1);
  Param(2);
  notif* first = NotifCreate();
  ASSERT_EQ(NotifNumber(first), 1);
  const int code = tk::RunInChild([] {
    if (!Remap()) return 10;
    notif* ch = NotifCreate();
    if (NotifNumber(ch) != 2) return 1;
    cashcnf* e = CurCashGet(kKindParam, 2, 0);
    NotifSet(ch, e, 1);
    return 0;  // ends without NotifClose
  });
  ASSERT_EQ(code, 0);
  // The child's exit alone changes nothing in shared memory; the channel stays active until
  // NotifCheck finds its owner gone.
  EXPECT_EQ(+q->Notif[2].Active, 1u);
  EXPECT_EQ(+q->Notif[2].nSubs, 1u);
  EXPECT_EQ(NotifCheck(), 0);  // the dead owner's subscription no longer counts
  EXPECT_EQ(+q->Notif[2].Active, 0u);
  EXPECT_EQ(+q->Notif[1].Active, 1u);  // a live owner keeps its channel
  NotifSet(first, CurCashGet(kKindParam, 1, 0), 0);
  EXPECT_EQ(NotifCheck(), 1);

  notif* again = NotifCreate();
  ASSERT_EQ(NotifNumber(again), 2);
  EXPECT_EQ(+again->nSubs, 0u);
  EXPECT_EQ(NotifChk(again), nullptr);
  Changed(CurCashGet(kKindParam, 2, 0));
  EXPECT_EQ(NotifChk(again), nullptr);  // the old subscription is gone
}

TEST_F(NotifTest, ChannelsOfCrashedClientsAreFreeForTheNextClientWithoutACheck) {
  Param(1);
  // Viewers take every client channel and end without giving them back;
  // nothing runs NotifCheck meanwhile (continuous polling is off).
  const int code = tk::RunInChild([] {
    if (!Remap()) return 10;
    for (int i = 1; i <= 3; ++i) {
      notif* ch = NotifCreate();
      if (NotifNumber(ch) != i) return i;
      NotifSet(ch, CurCashGet(kKindParam, 1, 0), 1);
    }
    return NotifCreate() == nullptr ? 0 : 4;
  });
  ASSERT_EQ(code, 0);
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    // NotifCreate itself reclaims channels whose owner has ended, so all three come back, in order
    // and emptied.
    notif* ch = NotifCreate();
    ASSERT_NE(ch, nullptr) << i;
    numbers.push_back(NotifNumber(ch));
    EXPECT_EQ(+ch->nSubs, 0u);
    EXPECT_EQ(NotifChk(ch), nullptr);  // nothing of the old owner's queue
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(NotifCreate(), nullptr);  // live owners keep theirs
}

TEST_F(NotifTest, AReusedProcessIdIsNotTakenForTheOwner) {
  cashque* q = Map();
  Param(1);
  notif* ch = NotifCreate();
  NotifSet(ch, CurCashGet(kKindParam, 1, 0), 0);
  // Another live process now carries the owner's id: its start differs.
  std::unique_ptr<tk::Child> other = tk::ChildStartedAfter(getpid());
  ASSERT_TRUE(other);
  EXPECT_EQ(NotifCheck(), 1);
  // Just the id is replaced; the recorded start remains that of the test process, so the pair no
  // longer matches a live owner.
  q->Notif[1].OwnerPid = static_cast<uint32_t>(other->pid());
  EXPECT_EQ(NotifCheck(), 0);
  EXPECT_EQ(+q->Notif[1].Active, 0u);
}

TEST_F(NotifTest, EntriesBeyondTheBitmapsHaveNoSubscription) {
  MaxObjects = 250000;  // the capped cache holds more entries than a bitmap has bits
  cashque* q = Map();
  ASSERT_GT(static_cast<uint32_t>(szCash), kNotifEntries + 1);
  cashcnf *last = nullptr, *beyond = nullptr;
  {
    CASH_LOCK(lock);
    // Raising the count by hand brings indexes kNotifEntries - 1 and kNotifEntries into range
    // without creating all the entries before them.
    q->nCash = kNotifEntries + 2;
    last = CashEntry(kNotifEntries - 1);
    last->oid = 7;
    beyond = CashEntry(kNotifEntries);
    beyond->oid = 8;
  }
  notif* ch = NotifCreate();
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(NotifSet(ch, last, 0), 1);
  // The last index the bitmap covers falls on the lowest bit of its final element.
  EXPECT_EQ(ch->Bits[kNotifBitmap - 1], 1u);
  const auto* begin = reinterpret_cast<const uint8_t*>(q->Notif);
  // A byte copy of all channels shows whether a call for the entry beyond the bitmap writes a
  // stray bit, count or queue link.
  const std::vector<uint8_t> channels(begin, begin + sizeof q->Notif);
  EXPECT_EQ(NotifSet(ch, beyond, 1), 0);
  EXPECT_EQ(NotifSet(&q->Notif[0], beyond, 1), 0);
  EXPECT_EQ(NotifClr(ch, beyond), 0);
  Changed(beyond);
  EXPECT_EQ(std::vector<uint8_t>(begin, begin + sizeof q->Notif), channels);
  Changed(last);
  EXPECT_EQ(Drain(ch), (std::vector<uint32_t>{7}));
}

}  // namespace
