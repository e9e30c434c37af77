// Symbol server core: construction, handle checks, values by handle and by
// index group, dynamic entries, replies, and the entries and names a caller
// asks for directly.
#include "framework/protocol/kepwatchserver.h"

#include <cstring>
#include <new>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keputil.h"
#include "framework/protocol/stringkeymap.h"
#include "framework/qxmem.h"
#include "framework/registry.h"

// Answers reads and writes of symbol values by handle or index group, while other threads may
// replace the symbol table. A Visit takes the server lock and records which tables its thread may
// still use; a replaced table is retired and freed once no recorded span covers it. Table changes
// and calls that leave the lock draw tickets from one counter, so each waits for those asked
// before it and is woken through gate_. A value goes from CheckHandle to a static slot or a
// dynamic entry, then to mapped memory, a method call or ReadByGroup/WriteByGroup. Per-holder
// counters in held_ bound recursion and are set aside whenever the lock is given up.
CKepWatchServerR0::CKepWatchServerR0() noexcept {
    uint32_t size = KEP_MIN_WATCH_SIZE;
    RegReadDwordOrDefault(QX_REG_SYSTEM_KEY, "MinKepWatchSize", &size, KEP_MIN_WATCH_SIZE);
    // The registry can raise the minimum but not lower it: a value at or below KEP_MIN_WATCH_SIZE
    // ends up as KEP_MIN_WATCH_SIZE.
    minWatchSize = size <= KEP_MIN_WATCH_SIZE ? KEP_MIN_WATCH_SIZE : size;
    EventInit(&gate_, 1, 1);
}

CKepWatchServerR0::~CKepWatchServerR0() {
    if (listener) listener->Release();
    listener = nullptr;
    MemFree(memoryAreas_);
    EventClose(&gate_);
    // Nobody is inside any more: what was kept for them goes.
    while (KepSymbolTable* t = retired_) {
        // The link lies in the table itself, so the list moves on before the table is freed.
        retired_ = t->retiredNext;
        FreeSymbolTable(&t);
    }
}

// ---- the server lock and method calls out of it ----

void KepServerLock::Enter() noexcept {
    // The same thread may enter again, so depth_ counts its levels. depth_ is a plain field
    // because it is touched with cs_ held; owner_ is atomic because HeldHere reads it without the
    // lock.
    cs_.Enter();
    if (depth_++ == 0) owner_.store(OsCurrentThreadId(), std::memory_order_relaxed);
}

void KepServerLock::Leave() noexcept {
    // The owner is cleared while cs_ is still held. Cleared afterwards, it could wipe out the id
    // that the next thread to enter has just stored.
    if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
    cs_.Leave();
}

// Relaxed order is enough here. A thread finds its own id in owner_ only if it stored it itself
// and has not left since; whatever another thread stores compares unequal either way.
bool KepServerLock::HeldHere() const noexcept {
    return owner_.load(std::memory_order_relaxed) == OsCurrentThreadId();
}

// Gives up every level this thread holds and returns how many there were, for EnterAgain to take
// back. A thread that does not hold the lock gets 0, which EnterAgain treats as nothing to do.
uint32_t KepServerLock::LeaveAll() noexcept {
    if (!HeldHere()) return 0;
    const uint32_t depth = depth_;
    // The bookkeeping is reset before the first Leave, because after the last one another thread
    // may already be writing these fields.
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < depth; ++i) cs_.Leave();
    return depth;
}

void KepServerLock::EnterAgain(uint32_t depth) noexcept {
    if (depth == 0) return;
    for (uint32_t i = 0; i < depth; ++i) cs_.Enter();
    // Assigned, not added: the thread must hold no level when it calls this, as is the case after
    // LeaveAll.
    depth_ = depth;
    owner_.store(OsCurrentThreadId(), std::memory_order_relaxed);
}

// ---- threads inside the server, and the tables they may still use ----

CKepWatchServerR0::Inside* CKepWatchServerR0::OwnInside() const noexcept {
    // A thread has at most one record, since Visit links one only when this search finds none. The
    // list changes under the server lock, so the caller must hold it.
    if (!inside_) return nullptr;
    const uint32_t self = OsCurrentThreadId();
    for (Inside* i = inside_; i; i = i->next)
        if (i->thread == self) return i;
    return nullptr;
}

// Notes that a scope may be using the table current at retirement count now. Reaches are kept in
// rising order, so looking at the last one is enough to see whether now is covered.
void CKepWatchServerR0::Add(Reaches& r, uint64_t now) noexcept {
    if (r.count && r.reach[r.count - 1].to >= now) return;
    if (r.count == kReaches) {
        // With no room left the last reach is stretched: {3,3} at count 7 becomes {3,7}. That also
        // covers the gap, so a table may be kept longer than needed but is not freed too early.
        r.reach[kReaches - 1].to = now;
        return;
    }
    r.reach[r.count++] = Reach{now, now};
}

void CKepWatchServerR0::Touch(Inside* in) noexcept {
    if (in && in->top) Add(*in->top, retirements_);
}

// For a scope that runs long and has let go of what it took on the way. Its first reach and the
// present count stay and those between are dropped: {2,2},{5,5},{9,9} at count 9 becomes
// {2,2},{9,9}, and a table installed at 4 and retired at 6 can then be freed. The caller must hold
// no pointer from the time between. It must be inside a scope of its own, or nothing happens.
void CKepWatchServerR0::GoOnAfresh() noexcept {
    HoldScope hold(*this);
    Inside* in = OwnInside();
    // The scope around this one's own is the caller's.
    Reaches* r = in->top->outer;
    if (!r) return;
    if (r->count > 1) r->count = 1;
    Add(*r, retirements_);
}

// Enters the server lock and keeps it until the scope ends. The outermost scope of a thread also
// links the Inside record, which lives in that Visit object, so scopes must end in reverse order
// of their start.
CKepWatchServerR0::Visit::Visit(CKepWatchServerR0& server) noexcept : s_(server) {
    s_.serverLock.Enter();
    in_ = s_.OwnInside();
    if (!in_) {
        own_ = Inside{s_.serverLock.Owner(), 0, 0, nullptr, s_.inside_};
        s_.inside_ = in_ = &own_;
    }
    // It may use the table current now.
    mine_.count = 1;
    // The span starts at the present retirement count. A table retired later gets a higher number
    // and therefore counts as possibly in use by this scope.
    mine_.reach[0] = Reach{s_.retirements_, s_.retirements_};
    mine_.outer = in_->top;
    in_->top = &mine_;
    // depth_ remembers this scope's own level; the destructor compares it with callDepth to see
    // whether the scope around it is waiting in a method call.
    depth_ = ++in_->depth;
}

// Takes the scope's reaches off first, then its record if it was the outermost, and only then
// frees retired tables. In another order the scope would still seem to hold the tables it is about
// to give up.
CKepWatchServerR0::Visit::~Visit() {
    in_->top = mine_.outer;
    --in_->depth;
    if (in_ == &own_) {
        for (Inside** at = &s_.inside_; *at; at = &(*at)->next) {
            if (*at != &own_) continue;
            *at = own_.next;
            break;
        }
    } else if (in_->callDepth != depth_ - 1) {
        // The scope around this one goes on here (one in a method call goes
        // on once the call is back).
        s_.Touch(in_);
    }
    // Still under the lock, which guards both the retired list and the list of threads inside.
    if (s_.retired_) s_.FreeRetired();
    s_.serverLock.Leave();
}

CKepWatchServerR0::CallMark::CallMark(CKepWatchServerR0& server) noexcept : s_(server), in_(server.OwnInside()) {
    // The former callDepth is kept so that marks can nest: a method's body may make a call of its
    // own, and the outer mark must hold again afterwards.
    outer_ = in_ ? in_->callDepth : 0;
    if (in_) in_->callDepth = in_->depth;
}

CKepWatchServerR0::CallMark::~CallMark() {
    if (!in_) return;
    in_->callDepth = outer_;
    s_.Touch(in_);
}

// Being a Visit, a change holds the server lock while it is set up and until its own destructor
// has run. A change within a change of the same thread just counts up and does not wait again, as
// it would be waiting for itself.
CKepWatchServerR0::TableChange::TableChange(CKepWatchServerR0& server) noexcept : Visit(server) {
    const uint32_t self = OsCurrentThreadId();
    if (s_.tableChanges_ && s_.tableChanger_ == self) {
        ++s_.tableChanges_;
        return;
    }
    // A thread inside the server for something else holds what it started
    // with, and a call of another thread may wait for it: it neither gives
    // the lock up nor waits. Only a request that is this change may wait.
    const uint32_t depth = s_.serverLock.Depth();
    const HolderState& h = s_.held_;
    // The Visit itself adds one level, so depth 1 means nothing else is held and depth 2 with one
    // request means the request's own level. Pins, a resolve or group read in progress, or a call
    // of this thread that is out of the lock all mean that something is still being used, and then
    // the change goes on without waiting.
    const bool alone = !h.pinned && !h.resolveDepth && !h.groupDepth &&
                       (depth == 1 || (depth == 2 && h.requests == 1)) && !s_.OwnCall();
    if (alone) {
        // What a call out of the lock uses (the table, its entry, the
        // object's interfaces) stays until it is back; calls asking later wait.
        ChangeTurn turn{++s_.tickets_, s_.changeTurns_};
        s_.changeTurns_ = &turn;
        // Waits for another thread's running change, for calls of other threads with a lower
        // ticket and for earlier changes. With ticket 6, a call with ticket 5 is waited for and
        // one with ticket 7 is not. The conditions are tested again after each wait, because
        // WaitAtGate also returns without a signal.
        while ((s_.tableChanges_ && s_.tableChanger_ != self) || s_.CallsBefore(turn.ticket) ||
               s_.ChangesBefore(turn.ticket)) {
            // It takes nothing of a table before its change: those made meanwhile need not stay for it.
            Inside* in = s_.OwnInside();
            for (Reaches* r = in->top; r; r = r->outer) r->count = 0;
            s_.WaitAtGate();
            // The scope may use the table that is current once the lock is back, so its reaches
            // start again from the count now.
            s_.Touch(in);
        }
        for (ChangeTurn** at = &s_.changeTurns_; *at; at = &(*at)->next) {
            if (*at != &turn) continue;
            *at = turn.next;
            break;
        }
    }
    s_.tableChanger_ = self;
    s_.tableChanges_ = 1;
}

// This body runs before the base Visit's destructor, so the counters change and the gate is
// signalled while the lock is still held. Only the end of the outermost change wakes those
// waiting.
CKepWatchServerR0::TableChange::~TableChange() {
    if (--s_.tableChanges_ == 0) {
        s_.tableChanger_ = 0;
        if (s_.changeTurns_ || s_.parked_) EventSet(&s_.gate_);
    }
}

// Reports how many changes are queued and how many calls are parked behind them; either pointer
// may be null.
void CKepWatchServerR0::Turns(uint32_t* changes, uint32_t* calls) noexcept {
    HoldScope hold(*this);
    uint32_t n = 0;
    for (const ChangeTurn* t = changeTurns_; t; t = t->next) ++n;
    if (changes) *changes = n;
    if (calls) *calls = parked_;
}

// Gives the lock up completely for a moment and takes it back at the same depth. The caller must
// hold it, and must check its condition and look up table pointers again afterwards, since other
// threads may have run in between.
void CKepWatchServerR0::WaitAtGate() noexcept {
    // Reset while the lock is still held, so that signals set by threads entering after this one
    // leaves are kept for the wait.
    EventReset(&gate_);
    // held_ describes whoever holds the lock now. It is emptied for the next holder and put back
    // once the lock is held again; otherwise another thread would inherit this one's pins and
    // depths.
    const HolderState state = held_;
    held_ = HolderState{};
    const uint32_t levels = serverLock.LeaveAll();
    // Bounded: a signal given between the reset and the wait is not missed for long.
    EventWait(&gate_, 20);
    serverLock.EnterAgain(levels);
    held_ = state;
}

// A call may let others in only when every level its thread holds is a
// request's own: a watch check, a notification being added, a table change,
// a method called under the lock (and what its body asked for) or a chain
// being followed (its links are used again once a get method inside it
// returns) hold what they walk. A call that may leave takes its turn first
// (TakeTurn): behind a table change asked before it, out of the lock.
bool CKepWatchServerR0::MayLeaveForCall(uint32_t ownPins) const noexcept {
    return serverLock.HeldHere() && held_.requests && serverLock.Depth() == held_.requests &&
           held_.pinned == ownPins && !held_.resolveDepth && EventIsValid(&gate_);
}

// Calls of the asking thread are left out: a change made from within such a call would otherwise
// wait for itself.
bool CKepWatchServerR0::CallsBefore(uint64_t ticket) const noexcept {
    const uint32_t self = OsCurrentThreadId();
    for (const LeftCall* c = leftCalls_; c; c = c->next)
        if (c->thread != self && c->ticket < ticket) return true;
    return false;
}

bool CKepWatchServerR0::ChangesBefore(uint64_t ticket) const noexcept {
    for (const ChangeTurn* t = changeTurns_; t; t = t->next)
        if (t->ticket < ticket) return true;
    return false;
}

const CKepWatchServerR0::LeftCall* CKepWatchServerR0::OwnCall() const noexcept {
    if (!leftCalls_) return nullptr;
    const uint32_t self = OsCurrentThreadId();
    // A record still waiting for its turn is not out yet and does not match, so what is found is a
    // call whose body this thread is running.
    for (const LeftCall* c = leftCalls_; c; c = c->next)
        if (c->thread == self && c->out) return c;
    return nullptr;
}

// Several calls may hold the same entry at once, so an entry may be dropped only when no record on
// the list names it.
bool CKepWatchServerR0::HeldByCall(const KepDynSymbol* entry) const noexcept {
    for (const LeftCall* c = leftCalls_; c; c = c->next)
        if (c->held == entry) return true;
    return false;
}

void CKepWatchServerR0::TakeTurn(LeftCall& call, KepDynSymbol* held) noexcept {
    // A call made by the body of a call out of the lock is part of that one.
    const LeftCall* own = OwnCall();
    // A nested call takes over the outer call's ticket and does not wait. Suppose the outer call
    // has ticket 5 and a change with ticket 6 waits for it: a nested call with a new ticket 7
    // would wait for the change, and neither could go on.
    call = LeftCall{OsCurrentThreadId(), held, own ? own->ticket : ++tickets_, false, {}, 0, leftCalls_};
    // Linked before any wait: while the lock is given up, HeldByCall must already find the entry,
    // or ReleaseHandle could drop it.
    leftCalls_ = &call;
    if (own) return;
    while (ChangesBefore(call.ticket)) {
        // parked_ tells ~TableChange that somebody waits at the gate even when no further change
        // is queued.
        ++parked_;
        WaitAtGate();
        --parked_;
        // The table may be another now.
        Touch(OwnInside());
    }
}

// Marks the call as out and stores state and depth in the record before the lock goes, so that
// other threads find the record complete. ReturnFromCall must follow on the same thread.
void CKepWatchServerR0::LeaveForCall(LeftCall& call) noexcept {
    call.out = true;
    call.state = held_;
    held_ = HolderState{};
    call.depth = serverLock.LeaveAll();
}

void CKepWatchServerR0::DropTurn(LeftCall& call) noexcept {
    // The record belongs to the caller and may vanish after this, so it is unlinked first. That
    // also lets HeldByCall below report other calls only.
    for (LeftCall** at = &leftCalls_; *at; at = &(*at)->next) {
        if (*at != &call) continue;
        *at = call.next;
        break;
    }
    // A waiting change may have been held up by just this call.
    if (changeTurns_) EventSet(&gate_);
    // An entry its clients released meanwhile goes now. One of a table
    // replaced meanwhile is the old table's, which goes as a whole.
    KepDynSymbol* e = call.held;
    // Compares the entry found under that number with the pointer itself, so an entry of a
    // replaced table, whose number may be unknown or used by another entry here, is not dropped
    // into the wrong pools.
    if (table && table->pools.Get(e->handle) == e && e->references == 0 && !HeldByCall(e)) DropEntry(table, e);
}

void CKepWatchServerR0::ReturnFromCall(LeftCall& call) noexcept {
    // The lock has to be back before held_ and the list of calls are touched.
    serverLock.EnterAgain(call.depth);
    held_ = call.state;
    DropTurn(call);
}

// Takes ownership of old, which may be null. With nobody inside it is freed at once; otherwise it
// waits on the retired list and the end of some Visit frees it.
void CKepWatchServerR0::RetireTable(KepSymbolTable* old) noexcept {
    if (!old) return;
    if (!inside_) {
        FreeSymbolTable(&old);
        return;
    }
    // Scopes that start from now on have a reach beginning at this number or above, so MayHold
    // does not count them as users of this table.
    old->retiredAt = ++retirements_;
    old->retiredNext = retired_;
    retired_ = old;
}

uint32_t CKepWatchServerR0::SwapIn(KepSymbolTable* fresh) noexcept {
    // Held until the old table is retired: a caller that holds no change of
    // its own must not touch the list of those inside unlocked.
    TableChange change(*this);
    Lock();
    const uint32_t code = KepSymbolDownload2(&fresh);
    Unlock();
    // After success fresh points to the table that was replaced, or to null, and that one is
    // retired. After a failure it is still the new table, which was not installed, and is freed
    // directly.
    if (code == 0)
        RetireTable(fresh);
    else
        FreeSymbolTable(&fresh);
    return code;
}

// A scope may hold the table if one of its reaches overlaps the table's time as the current one. A
// table with installedAt 0 and retiredAt 1 overlaps reach {0,0}, since 0 <= 0 and 1 > 0, but not
// reach {1,1}, since 1 > 1 is false.
bool CKepWatchServerR0::MayHold(const KepSymbolTable* t) const noexcept {
    for (const Inside* i = inside_; i; i = i->next) {
        for (const Reaches* r = i->top; r; r = r->outer) {
            for (uint32_t k = 0; k < r->count; ++k)
                if (t->installedAt <= r->reach[k].to && t->retiredAt > r->reach[k].from) return true;
        }
    }
    return false;
}

void CKepWatchServerR0::FreeRetired() noexcept {
    // Walks by the address of the link, so the head needs no special case. After a removal at
    // stays where it is, because it already leads to the next table.
    for (KepSymbolTable** at = &retired_; *at;) {
        KepSymbolTable* t = *at;
        if (!MayHold(t)) {
            *at = t->retiredNext;
            FreeSymbolTable(&t);
        } else {
            at = &t->retiredNext;
        }
    }
}

// ---- answers that may be meant for a batch of the server itself ----

namespace {

bool IsLocal(const LumAddress* addr) noexcept {
    // Compares the net id alone; whatever else the address holds does not matter. A null address
    // is not local.
    return addr && std::memcmp(addr->netId, KEP_SERVER_NETID, sizeof addr->netId) == 0;
}

}  // namespace

uint32_t CKepWatchServerR0::KepWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    // A request the server sent to itself has no peer to answer. Its result goes into the batch
    // record found under the invoke id.
    if (IsLocal(addr)) return DeliverLocal(invoke, result, 0, nullptr);
    return CKep::KepWriteRes(addr, invoke, result);
}

uint32_t CKepWatchServerR0::KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                       const void* data) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return CKep::KepReadRes(addr, invoke, result, length, data);
}

uint32_t CKepWatchServerR0::KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                            uint32_t length, const void* data) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return CKep::KepReadWriteRes(addr, invoke, result, length, data);
}

// Invoke 0xFE0000 was the pool request to a peer; the server allocates its
// pools itself, so an answer under that id is never taken.
constexpr uint32_t kPoolRequestInvoke = 0xFE0000;

uint32_t CKepWatchServerR0::KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    if (invoke == kPoolRequestInvoke) return 0;
    return CKep::KepWriteCon(addr, invoke, result);
}

uint32_t CKepWatchServerR0::KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                       const void* data) noexcept {
    if (invoke == kPoolRequestInvoke) return 0;
    return CKep::KepReadCon(addr, invoke, result, length, data);
}

// ---- entries ----

namespace {

uint32_t SymGroup(const uint8_t* e) noexcept { return KepEntryU32(e + 4); }
uint32_t SymOffset(const uint8_t* e) noexcept { return KepEntryU32(e + 8); }
uint32_t SymSize(const uint8_t* e) noexcept { return KepEntryU32(e + 12); }
uint16_t SymFlags(const uint8_t* e) noexcept { return KepEntryU16(e + 20); }
const char* SymName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + 30); }
uint16_t SymNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 24); }
const char* SymTypeName(const uint8_t* e) noexcept { return SymName(e) + SymNameLength(e) + 1; }
uint16_t SymTypeNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 26); }

constexpr uint32_t kMaxGroupDepth = 4;   // an element read through its own group may land on a handle again
constexpr uint32_t kBitGroupA = 0xF01A;
constexpr uint32_t kBitGroupB = 0xF01B;


// Copies whose size is 1, 2 or 4 are one access; others need the lock.
bool OneAccess(uint32_t n) noexcept { return n == 1 || n == 2 || n == 4; }

// n must be 1, 2 or 4, as OneAccess tests: any other number would copy 4 bytes.
void CopyOneAccess(void* dst, const void* src, uint32_t n) noexcept {
    switch (n) {
        case 1: std::memcpy(dst, src, 1); break;
        case 2: std::memcpy(dst, src, 2); break;
        default: std::memcpy(dst, src, 4); break;
    }
}

// Answers needed bytes into a caller buffer: a null buffer asks for the
// length, a short one gets 0x705 and the length.
template <class Fill>
uint32_t AnswerInto(uint64_t needed, uint32_t* length, void* buffer, Fill fill) noexcept {
    if (!length) return KEPERR_INVALIDPARM;
    // The length field has 32 bits and could not report such a size, so this is refused even when
    // the caller asks for the length alone.
    if (needed > 0xFFFFFFFFu) return KEPERR_NOMEMORY;
    const uint32_t n = static_cast<uint32_t>(needed);
    if (!buffer) {
        *length = n;
        return 0;
    }
    if (*length < n) {
        *length = n;
        return KEPERR_INVALIDSIZE;
    }
    // fill has to write exactly the n bytes announced; the buffer is known to hold that many and
    // no more.
    fill(static_cast<uint8_t*>(buffer));
    *length = n;
    return 0;
}

uint32_t AnswerText(const char* text, size_t n, uint32_t* length, char* buffer) noexcept {
    // One byte more than the text for the closing zero. The text itself need not be terminated, as
    // n characters are copied.
    return AnswerInto(uint64_t{n} + 1, length, buffer, [&](uint8_t* out) {
        std::memcpy(out, text, n);
        out[n] = 0;
    });
}

}  // namespace

KepSymbolTable* CKepWatchServerR0::UseTable(KepSymbolTable* given) noexcept { return given ? given : table; }

void* CKepWatchServerR0::SlotData(KepSymbolSlot* slot) noexcept {
    // Mapped at first use and then kept in the slot. A failed mapping leaves data null and is
    // tried again at the next access. A symbol of size 0 is mapped as one byte.
    if (!slot->data) {
        uint32_t length = SymSize(slot->entry) ? SymSize(slot->entry) : 1;
        slot->data = MapAddress(SymGroup(slot->entry), SymOffset(slot->entry), &length);
    }
    return slot->data;
}

// ---- slots ----

uint32_t CKepWatchServerR0::ReadByGroup(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length,
                                        void* buffer) noexcept {
    switch (indexGroup) {
        case KEPIG_SYM_VALBYHND: {
            // ReadValue can lead back here through ReadEntry, ReadAt and ReadThroughGroup when an
            // element's own group is the value group. The counter ends such a loop after four
            // levels, and it must go down again on the way out.
            if (held_.groupDepth >= kMaxGroupDepth) return KEPERR_INVALIDGRP;
            ++held_.groupDepth;
            const uint32_t result = ReadValue(indexOffset, length, buffer);
            --held_.groupDepth;
            return result;
        }
        case KEPIG_SYM_VERSION:
            if (!IsLoaded()) return KEPERR_SYMBOLNOTFOUND;
            if (!length || *length < 1 || !buffer) return KEPERR_INVALIDSIZE;
            *static_cast<uint8_t*>(buffer) = symbolVersion;
            *length = 1;
            return 0;
        case KEPIG_SYM_DEREF: return KEPERR_INCOMPATIBLE;
        default: return KEPERR_INVALIDGRP;
    }
}

uint32_t CKepWatchServerR0::WriteByGroup(uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                                         const void* data) noexcept {
    switch (indexGroup) {
        case KEPIG_SYM_VALBYHND:
        case KEPIG_SYM_TYPEDBYHND: {
            // Writes share the depth counter with reads; the way back here is through WriteEntry
            // and WriteAt.
            if (held_.groupDepth >= kMaxGroupDepth) return KEPERR_INVALIDGRP;
            ++held_.groupDepth;
            const uint32_t result = WriteValue(indexGroup, indexOffset, length, data);
            --held_.groupDepth;
            return result;
        }
        case KEPIG_SYM_PROPERTY: return KEPERR_INCOMPATIBLE;
        default: return KEPERR_INVALIDGRP;
    }
}

// Stores an answer in the batch record waiting under invoke. An error result counts as delivered:
// it is stored with length 0 and the return value is 0, so the return value tells about the
// delivery, not about the request.
uint32_t CKepWatchServerR0::DeliverLocal(uint32_t invoke, uint32_t result, uint32_t length,
                                         const void* data) noexcept {
    KepBatchRecord* record = nullptr;
    if (!batches.Find(invoke, &record) || !record) return KEPERR_INVALIDCONTEXT;
    if (result) {
        record->result = result;
        record->length = 0;
        return 0;
    }
    // Until now record->length is the room in record->data; below it becomes the number of bytes
    // delivered. An answer that is too long leaves the record unchanged.
    if (length > record->length) return KEPERR_INVALIDSIZE;
    if (length && (!data || !record->data)) return KEPERR_INVALIDPARM;
    record->result = 0;
    record->length = length;
    if (length) std::memcpy(record->data, data, length);
    return 0;
}

// Maps nothing here. With a null address, static symbols answer KEPERR_INVALIDDATA, while plain
// dynamic entries are read and written through their index group.
void* CKepWatchServerR0::MapAddress(uint32_t, uint32_t, uint32_t*) noexcept { return nullptr; }

KepReplyFrame* CKepWatchServerR0::AllocReply(uint32_t length, uint32_t result) noexcept {
    // In 64 bits: a length near 4 GB must not wrap to a small frame.
    const uint64_t bytes = uint64_t{length} + sizeof(KepReplyFrame);
    if (bytes > SIZE_MAX) return nullptr;
    auto* frame = static_cast<KepReplyFrame*>(KepAllocData(static_cast<size_t>(bytes)));
    if (!frame) return nullptr;
    // Clears the head alone; the data behind it stays uninitialized until the caller fills it. The
    // caller owns the frame and passes it to SendReply or KepFreeData.
    std::memset(frame->head, 0, sizeof frame->head);
    frame->result = result;
    frame->length = length;
    return frame;
}

// Takes over the frame and frees it whatever the sending returned, so the caller must not use it
// afterwards. A frame with an error result is sent with length 0, so its unfilled data does not go
// out.
uint32_t CKepWatchServerR0::SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke,
                                      KepReplyFrame* frame) noexcept {
    if (!frame) return KEPERR_NOMEMORY;
    const uint32_t length = frame->result ? 0 : frame->length;
    const uint32_t sent = readWrite ? KepReadWriteRes(addr, invoke, frame->result, length, frame->Data())
                                    : KepReadRes(addr, invoke, frame->result, length, frame->Data());
    KepFreeData(frame);
    return sent;
}

void CKepWatchServerR0::ClearTable() noexcept {
    TableChange change(*this);
    KepSymbolTable* old = table;
    // The static handle count stays: the next table's handles come after it.
    KeepNumbers(old);
    // Unset before the table is retired, so that nobody entering later starts using it.
    table = nullptr;
    RetireTable(old);
    // The invalidated entries live in the pools of the table just retired, so the list must not
    // outlast it.
    invalidated = nullptr;
    invalidatedCount = 0;
}

// Finds the address of an entry's value. Success with a null pointer means there is no address,
// and the caller goes through the index group instead. For an entry without a chain, a pointer
// that is not null on input is taken as already resolved; a chain is followed anew each time,
// since the pointers in it may change.
uint32_t CKepWatchServerR0::ResolveDynamic(KepDynSymbol* entry, void** pointer, uint32_t* length,
                                           uint32_t* size) noexcept {
    if (!entry || !pointer) return KEPERR_INVALIDPARM;
    if (size) *size = entry->size;
    if (!entry->next) {
        if (*pointer) return 0;
        if (const KepDynSymbol* holder = KepAnysizeHolder(entry)) {
            // Where the element lies depends on the lengths now: never cached.
            // A method's object is the element it was named on.
            uint32_t answered = holder->size;
            // The member holding the lengths is resolved through this same method and may have
            // anysize dimensions or a chain of its own, so this depth is limited too.
            if (held_.resolveDepth >= kMaxGroupDepth) return KEPERR_INVALIDACCESS;
            ++held_.resolveDepth;
            const uint32_t result = PlaceAnysize(holder, &answered, pointer);
            --held_.resolveDepth;
            // A method's holder is the element it was named on, whose size is not the size of the
            // method's value. The size is therefore passed on only when the holder is the entry
            // itself.
            if (!result && size && holder == entry) *size = answered;
            return result;
        }
        if (entry->flags & KEP_DYNFLAG_METHOD) {
            uint32_t bytes = sizeof(void*);
            *pointer = MapAddress(entry->group, entry->offset, &bytes);
            return 0;
        }
        if (!entry->data) {
            // The mapping must reach from the entry's base to the end of the value: addedOffset 8
            // and size 4 ask for 12 bytes, and data then points 8 bytes in. The sum is made in 64
            // bits and capped, so it cannot wrap to a small request. A mapping that fails is not
            // kept.
            const uint64_t wanted = uint64_t{entry->addedOffset} + (length && *length ? *length : entry->size);
            uint32_t bytes = wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wanted);
            if (bytes == 0) bytes = 1;
            auto* base = static_cast<uint8_t*>(MapAddress(entry->group, entry->offset, &bytes));
            if (base) entry->data = base + entry->addedOffset;
        }
        *pointer = entry->data;
        return 0;
    }
    if (held_.resolveDepth >= kMaxGroupDepth) return KEPERR_INVALIDACCESS;
    ++held_.resolveDepth;
    const uint32_t result = FollowChain(entry, pointer, size);
    --held_.resolveDepth;
    return result;
}

// Every pointer read from target memory, and every element it leads to, must
// lie in registered memory: a peer may have written the pointer.
uint32_t CKepWatchServerR0::FollowChain(KepDynSymbol* entry, void** pointer, uint32_t* size) noexcept {
    *pointer = nullptr;
    void* head = nullptr;
    if (const KepDynSymbol* holder = KepAnysizeHolder(entry)) {
        // A pointer that is itself an element of anysize dimensions.
        uint32_t bytes = holder->size;
        if (const uint32_t r = PlaceAnysize(holder, &bytes, &head)) return r;
    } else {
        uint32_t bytes = sizeof(void*);
        head = MapAddress(entry->group, entry->offset, &bytes);
    }
    // Not an error: with no address for the first link, the caller falls back to the index group.
    if (!head) return 0;
    // The address is an integer until it is known to lie in an area.
    uintptr_t at = reinterpret_cast<uintptr_t>(head);
    uint32_t answered = entry->size;
    KepDynSymbol* link = entry;
    // Each round replaces at by the pointer stored there and adds the next link's offset. If the
    // head holds 0x1000 and the next link has offset 8 and size 4, at becomes 0x1008 and those 4
    // bytes must lie in one registered area. The limit on links also ends a chain that runs in a
    // circle.
    for (uint32_t links = 0; link->next; ++links) {
        if (links >= KEP_DYN_MAX_LINKS) return KEPERR_INVALIDACCESS;
        if (link->flags & KEP_DYNFLAG_METHOD) {
            // The get method's return value is the pointer.
            if (const uint32_t r = CallLinkGet(link, reinterpret_cast<void*>(at), &at)) return r;
        } else if (!LoadAddress(&at)) {
            return KEPERR_INVALIDACCESS;
        }
        if (!at) return KEPERR_INVALIDACCESS;
        // Such a link has one more level: what was just loaded is the address of the pointer, not
        // of the element.
        if ((link->flags & KEP_DYNFLAG_DEREF) && !(link->flags & KEP_DYNFLAG_SETTER)) {
            if (!LoadAddress(&at) || !at) return KEPERR_INVALIDACCESS;
        }
        link = link->next;
        answered = link->size;
        uint64_t extra = 0;
        if (const KepDynSymbol* holder = KepAnysizeHolder(link)) {
            // The lengths lie beside the array, behind the same pointer.
            if (const uint32_t r = AnysizePart(holder, KepAnysizeCount(holder), at, &answered, &extra)) return r;
        }
        // A bit link counts its offset in bits; the anysize part is in bytes
        // (its element size is), so a bit behind an anysize element stays put.
        const bool bits = link->group == kBitGroupA || link->group == kBitGroupB;
        // A bit link at offset 19 moves on by 19 / 8 = 2 bytes; LocateValue later picks bit 19 % 8
        // = 3 in that byte.
        const uint64_t advance = (bits ? link->offset / 8 : uint64_t{link->offset}) + extra;
        if (advance > 0xFFFFFFFFu || !KepAddressPlus(at, advance, &at)) return KEPERR_INVALIDACCESS;
        // Checked before the next round reads from this address. An element of size 0 must still
        // have one byte there.
        if (!InMemoryArea(at, answered ? answered : 1)) return KEPERR_INVALIDACCESS;
    }
    // Size and pointer are handed out only after every link has passed, so a failure on the way
    // leaves *pointer null.
    if (size) *size = answered;
    *pointer = reinterpret_cast<void*>(at);
    return 0;
}

// The lengths of an element's anysize dimensions come from the member its
// secondary entry names, read at every access; a stored index of 0xFFFFFFFF
// takes the whole dimension. A member in group 0xF014 or 0xF016 lies behind
// the same pointer as the element: base is where that pointer leads.
uint32_t CKepWatchServerR0::AnysizePart(const KepDynSymbol* link, uint32_t count, uintptr_t base,
                                        uint32_t* answered, uint64_t* extra) noexcept {
    KepDynSymbol* member = link->secondary;
    if (!member) return KEPERR_INVALIDACCESS;
    uint32_t lengthBytes = member->size;
    const uint8_t* lengths = nullptr;
    const bool beside = member->group == KEP_GROUP_DEREFERENCE || member->group == KEP_GROUP_REFERENCE;
    if (beside && !member->next) {
        uintptr_t at = 0;
        // PlaceAnysize passes base 0, so a member that needs the pointer is refused there instead
        // of being read near address 0.
        if (!base || !KepAddressPlus(base, member->offset, &at) || !InMemoryArea(at, lengthBytes))
            return KEPERR_INVALIDACCESS;
        lengths = reinterpret_cast<const uint8_t*>(at);
    } else {
        void* resolved = nullptr;
        if (const uint32_t r = ResolveDynamic(member, &resolved, nullptr, &lengthBytes)) return r;
        lengths = static_cast<const uint8_t*>(resolved);
    }
    // The member holds count lengths of equal width: 8 bytes for two dimensions make 4 bytes each.
    // Of an 8-byte length the first 4 bytes are used.
    const uint32_t each = lengthBytes / count;
    if (!lengths || (each != 1 && each != 2 && each != 4 && each != 8)) return KEPERR_INVALIDACCESS;
    uint32_t index[3], elementSize;
    std::memcpy(index, link->area, sizeof index);
    std::memcpy(&elementSize, link->area + 12, 4);
    uint64_t stride = elementSize, total = *answered;
    // The last dimension varies fastest, so the walk goes from last to first. With element size 4,
    // lengths {3,5} and indexes {1,2}: 2 x 4 = 8, the stride becomes 20, then 1 x 20 gives 28 in
    // all. With the second index 0xFFFFFFFF, answered grows from 4 to 20 and extra is 20.
    for (uint32_t k = count; k-- > 0;) {
        const uint32_t n =
            static_cast<uint32_t>(ReadSizedInteger(lengths + size_t{k} * each, each > 4 ? 4 : each, false));
        if (index[k] == 0xFFFFFFFFu) {
            total *= n;
        } else {
            // The lengths may have shrunk since the entry was made, hence the test at each access.
            // A length of 0 refuses any fixed index.
            if (index[k] >= n) return KEPERR_INVALIDARRAYIDX;
            *extra += index[k] * stride;
        }
        stride *= n;
        // Tested in every round, not just at the end: with all three values within 32 bits, the
        // next products still fit into 64.
        if (stride > 0xFFFFFFFFu || total > 0xFFFFFFFFu || *extra > 0xFFFFFFFFu) return KEPERR_INVALIDARRAYIDX;
    }
    *answered = static_cast<uint32_t>(total);
    return 0;
}

// An element of anysize dimensions that no pointer leads to: the array's
// own address moved on by index x stride (in bits for a bit address), and
// mapped for the element's bytes.
uint32_t CKepWatchServerR0::PlaceAnysize(const KepDynSymbol* entry, uint32_t* answered, void** pointer) noexcept {
    *pointer = nullptr;
    uint64_t extra = 0;
    if (const uint32_t r = AnysizePart(entry, KepAnysizeCount(entry), 0, answered, &extra)) return r;
    // A byte distance of 6 moves a bit address on by 48.
    const uint64_t offset = entry->offset + (IsBitAddress(entry->group, entry->offset) ? extra * 8 : extra);
    const uint64_t bytes = uint64_t{entry->addedOffset} + (*answered ? *answered : 1);
    if (offset > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu) return KEPERR_INVALIDACCESS;
    uint32_t length = static_cast<uint32_t>(bytes);
    auto* base = static_cast<uint8_t*>(MapAddress(entry->group, static_cast<uint32_t>(offset), &length));
    // An error here, not a null pointer with success: the fallback through the index group uses
    // the entry's own offset and would reach the start of the array instead of the element.
    if (!base) return KEPERR_INVALIDACCESS;
    *pointer = base + entry->addedOffset;
    return 0;
}

const KepDatatypeSlot* CKepWatchServerR0::FindDatatype(const char* name, KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    return t && name ? t->types.FindSlot(name, std::strlen(name)) : nullptr;
}

KepDynSymbol* CKepWatchServerR0::KepGetDynSymbolArrayEntry(uint32_t handle, KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return nullptr;
    KepDynSymbol* entry = t->pools.Get(handle);
    // The number alone may name an entry of another version, or a link of
    // a chain no client was given.
    if (entry && (entry->handle != handle || !KepNamedByHandle(entry))) return nullptr;
    // One not taken yet is not made yet: free, not beyond the pools.
    if (!entry && (handle & (KEP_DYN_HANDLE - 1)) >= uint64_t{t->pools.First()} + t->pools.Maximum()) {
        if (CKepLog* log = GetLog())
            log->Log(kServerLogLevel, "CKepWatchServerR0::KepGetDynSymbolArrayEntry, Handle(0x%x), m_nDynSymbolPools(%d)\n",
                     handle, t->pools.Maximum());
    }
    return entry;
}

KepDynSymbol* CKepWatchServerR0::AllocDynSymbol(KepSymbolTable* given, KepDynSymbol* hint) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return nullptr;
    return hint ? t->pools.TakeEntry(hint) : t->pools.Take();
}

uint32_t CKepWatchServerR0::ReleaseHandle(uint32_t handle, KepSymbolTable* given) noexcept {
    // Static handles carry no reference count, so giving one back succeeds and changes nothing.
    // Callers can therefore release a handle without asking its kind.
    if (!KepIsDynamicHandle(handle)) return 0;
    KepSymbolTable* t = UseTable(given);
    if (!t) return KEPERR_SYMBOLNOTACTIVE;
    KepDynSymbol* entry = KepGetDynSymbolArrayEntry(handle, t);
    // The running number alone names another entry once the table that gave
    // the handle is gone: one of another version is none of this table's.
    if (!entry || entry->references == 0 || entry->handle != handle) return KEPERR_INVALIDOFFSET;
    if (--entry->references) return 0;
    // A call out of the lock still uses it: it goes when the call is back.
    if (leftCalls_ && HeldByCall(entry)) return 0;
    DropEntry(t, entry);
    return 0;
}

namespace {

// Off a list of invalidated entries (next in node.left, previous in
// node.right); nothing when it is on none.
void UnlinkEntry(KepDynSymbol** head, uint32_t* count, KepDynSymbol* entry) noexcept {
    // The links point at the node inside an entry and are cast back to the entry itself, so node
    // must be its first member. The tree's fields can be reused because an entry on such a list is
    // in no slot's tree.
    auto* next = reinterpret_cast<KepDynSymbol*>(entry->node.left);
    auto* previous = reinterpret_cast<KepDynSymbol*>(entry->node.right);
    if (previous)
        previous->node.left = entry->node.left;
    else if (*head == entry)
        *head = next;
    else
        return;
    if (next) next->node.right = entry->node.right;
    entry->node.left = entry->node.right = nullptr;
    if (*count) --*count;
}

}  // namespace

void CKepWatchServerR0::DropEntry(KepSymbolTable* t, KepDynSymbol* entry) noexcept {
    if (entry->slot) {
        // Height 0 marks a node that is in no tree, which must not be deleted from one.
        if (entry->node.height) AvlDelete(&entry->slot->dynamics, &entry->node, CompareDynSymbols);
    } else if (t == table) {
        UnlinkInvalidated(entry);
    } else {
        // A table an online change carries into keeps its invalidated
        // entries apart until it is installed: a reference given back
        // meanwhile (a link's) takes its entry off that list.
        UnlinkEntry(&t->carried, &t->carriedCount, entry);
    }
    KepDropDynEntry(t->pools, entry);
}

KepSymbolSlot* CKepWatchServerR0::FindSymbolEntry(const char* name, KepSymbolTable* given,
                                                  bool prefixAllowed) noexcept {
    KepSymbolTable* t = UseTable(given);
    return t && name ? t->symbols.Find(name, std::strlen(name), prefixAllowed) : nullptr;
}

CKepLog* CKepWatchServerR0::GetLog() noexcept { return nullptr; }

HRESULT CKepWatchServerR0::QueryListener(IQxUnknown** listenerOut) noexcept {
    if (listenerOut) *listenerOut = nullptr;
    return E_NOTIMPL;
}

void CKepWatchServerR0::AfterFullDownload() noexcept {}

uint32_t CKepWatchServerR0::GetSymbolTypeInfo(uint32_t handle, GUID* guid, uint32_t* size, uint32_t* indexOffset,
                                              uint32_t* indexGroup, KepSymbolTable* given) noexcept {
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    // A handle whose entry is free answers KEPERR_SYMBOLNOTFOUND here. After success exactly one
    // of slot and entry is set, which the choices below rely on.
    if (const uint32_t r = CheckHandle(handle, &slot, &entry, KEPERR_SYMBOLNOTFOUND, given)) return r;
    const uint8_t* type = slot ? slot->type : entry->type;
    const uint8_t* typeGuid = type ? KepTypeGuid(type) : nullptr;
    if (guid) {
        if (typeGuid)
            std::memcpy(guid, typeGuid, sizeof *guid);
        else
            std::memset(guid, 0, sizeof *guid);
    }
    if (size) *size = slot ? SymSize(slot->entry) : entry->size;
    if (indexOffset) *indexOffset = slot ? SymOffset(slot->entry) : entry->offset;
    if (indexGroup) *indexGroup = slot ? SymGroup(slot->entry) : entry->group;
    return 0;
}

uint32_t CKepWatchServerR0::GetTimeOffset(uint32_t, uint64_t* value) noexcept {
    if (value) *value = 0;
    return 0;
}

// Goes down from a type to the innermost item that covers the byte offset. An item at 8 of size 4
// covers offset 10, and the search goes on in its type with offset 2. Where no item covers the
// offset the type reached so far is the answer, and where the item's type is not in the table, the
// item's own entry is.
const uint8_t* CKepWatchServerR0::TypeAtOffset(const uint8_t* type, uint32_t offset, KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return type;
    for (int depth = 0; type && depth < KEP_MAX_TYPE_NESTING; ++depth) {
        const KepDatatypeSlot* slot = t->types.FindSlot(KepTypeName(type), KepTypeNameLength(type));
        const uint16_t count = KepEntryU16(type + 40);
        if (!slot || !slot->items || count == 0) return type;
        const uint8_t* found = nullptr;
        uint32_t start = 0;
        for (uint16_t i = 0; i < count && !found; ++i) {
            const uint8_t* item = slot->items[i];
            const bool bits = (KepEntryU32(item + 28) & KEP_TYPEFLAG_BITITEM) != 0;
            // Bit items give their offset in bits, so it is divided by 8 and the item counts as
            // one byte; an item of size 0 counts as one byte too. Of overlapping items the first
            // one wins.
            start = bits ? KepEntryU32(item + 20) / 8 : KepEntryU32(item + 20);
            const uint32_t span = bits || KepEntryU32(item + 16) == 0 ? 1 : KepEntryU32(item + 16);
            if (offset >= start && offset - start < span) found = item;
        }
        if (!found) return type;
        const uint8_t* inner = t->types.Find(KepTypeTypeName(found), KepTypeTypeNameLength(found));
        if (!inner) return found;
        offset -= start;
        type = inner;
    }
    return type;
}

// Searches all symbols in table order and takes the first that covers the address. Index group 0
// matches a symbol of any group.
const uint8_t* CKepWatchServerR0::TypeAtAddress(uint32_t indexGroup, uint32_t indexOffset,
                                                KepSymbolTable* given) noexcept {
    KepSymbolTable* t = UseTable(given);
    if (!t) return nullptr;
    for (uint32_t i = 0; i < t->symbols.Count(); ++i) {
        const KepSymbolSlot& slot = t->symbols.Slots()[i];
        const uint8_t* e = slot.entry;
        if (indexGroup && SymGroup(e) != indexGroup) continue;
        const uint32_t size = SymSize(e) ? SymSize(e) : 1;
        // Written as a difference so that offset plus size cannot wrap. A symbol at 100 with size
        // 8 covers 107, since 7 < 8, but not 108.
        if (indexOffset < SymOffset(e) || indexOffset - SymOffset(e) >= size) continue;
        return slot.type ? TypeAtOffset(slot.type, indexOffset - SymOffset(e), t) : nullptr;
    }
    return nullptr;
}

bool CKepWatchServerR0::IsLoaded() noexcept { return table && table->active; }

namespace {

template <class Field>
uint64_t SumAreas(const KepSymbolTable* t, Field field) noexcept {
    uint64_t sum = 0;
    // Places in the areas array may be null and are skipped. The sum is kept in 64 bits and cut to
    // 32 by Clamp32 at the end.
    for (uint32_t i = 0; i < t->areaCount; ++i)
        if (t->areas[i]) sum += field(*t->areas[i]);
    return sum;
}

uint32_t Clamp32(uint64_t v) noexcept { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

uint32_t CKepWatchServerR0::GetSymbolCount(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    if (!t || !t->header) return 0;
    return Clamp32(t->header->symbolCount + SumAreas(t, [](const KepSymbolArea& a) { return a.symbolCount; }));
}

uint32_t CKepWatchServerR0::GetDatatypeCount(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    if (!t || !t->header) return 0;
    // With this flag set, the slots decide and not the header; GetDatatypeBytes and
    // GetDatatypeEntries have to follow the same flag so that count, size and content agree.
    if (t->typeCountsFromSlots) return t->types.Count();
    return Clamp32(t->header->datatypeCount + SumAreas(t, [](const KepSymbolArea& a) { return a.datatypeCount; }));
}

uint32_t CKepWatchServerR0::GetSymbolBytes(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    if (!t || !t->header) return 0;
    return Clamp32(t->header->symbolBytes + SumAreas(t, [](const KepSymbolArea& a) { return a.symbolBytes; }));
}

uint32_t CKepWatchServerR0::GetDatatypeBytes(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    if (!t || !t->header) return 0;
    if (t->typeCountsFromSlots) {
        uint64_t sum = 0;
        // An entry starts with its own length in bytes, so the sum is exactly what
        // GetDatatypeEntries copies.
        for (uint32_t i = 0; i < t->types.Count(); ++i) sum += KepEntryU32(t->types.Slots()[i].entry);
        return Clamp32(sum);
    }
    return Clamp32(t->header->datatypeBytes + SumAreas(t, [](const KepSymbolArea& a) { return a.datatypeBytes; }));
}

const uint8_t* CKepWatchServerR0::GetSymbolArea(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    return t && t->header ? t->header->symbols : nullptr;
}

const uint8_t* CKepWatchServerR0::GetDatatypeArea(KepSymbolTable* given) noexcept {
    const KepSymbolTable* t = UseTable(given);
    return t && t->header ? t->header->datatypes : nullptr;
}

// Lock and Unlock do nothing here. They are called in pairs around table swaps, bit writes, typed
// writes and copies that are not a single access.
void CKepWatchServerR0::Lock() noexcept {}

void CKepWatchServerR0::Unlock() noexcept {}

void* CKepWatchServerR0::AllocTableMemory(size_t size) noexcept { return KepAllocData(size); }

void CKepWatchServerR0::FreeTableMemory(void* block) noexcept {
    if (block) KepFreeData(block);
}

HRESULT CKepWatchServerR0::ExtensionHook() noexcept { return E_NOTIMPL; }

uint32_t CKepWatchServerR0::ReservedHook() noexcept { return 0; }

uint32_t CKepWatchServerR0::GetTypeNameAt(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length,
                                          char* buffer) noexcept {
    const uint8_t* type = TypeAtAddress(indexGroup, indexOffset, nullptr);
    if (!type) return KEPERR_NOTFOUND;
    return AnswerText(KepTypeName(type), KepTypeNameLength(type), length, buffer);
}

uint32_t CKepWatchServerR0::GetSymbolEntries(const char* name, uint32_t* length, void* buffer) noexcept {
    if (!IsLoaded()) return KEPERR_SYMBOLNOTFOUND;
    // A name asks for one entry, matched without the prefix search; null or an empty name asks for
    // all entries.
    if (name && *name) {
        const KepSymbolSlot* slot = FindSymbolEntry(name, nullptr, false);
        if (!slot) return KEPERR_SYMBOLNOTFOUND;
        const uint32_t n = KepEntryU32(slot->entry);
        return AnswerInto(n, length, buffer, [&](uint8_t* out) { std::memcpy(out, slot->entry, n); });
    }
    const KepSymbolTable* t = table;
    // The header's symbols come first, then the areas in their order, without gaps. The copy must
    // visit the same blocks that GetSymbolBytes adds up, as the buffer was checked against that
    // sum.
    return AnswerInto(GetSymbolBytes(nullptr), length, buffer, [&](uint8_t* out) {
        std::memcpy(out, t->header->symbols, t->header->symbolBytes);
        out += t->header->symbolBytes;
        for (uint32_t i = 0; i < t->areaCount; ++i) {
            if (!t->areas[i]) continue;
            std::memcpy(out, t->areas[i]->symbols, t->areas[i]->symbolBytes);
            out += t->areas[i]->symbolBytes;
        }
    });
}

uint32_t CKepWatchServerR0::GetDatatypeEntries(const char* name, uint32_t* length, void* buffer) noexcept {
    if (!IsLoaded()) return KEPERR_SYMBOLNOTFOUND;
    const KepSymbolTable* t = table;
    if (name && *name) {
        const uint8_t* type = t->types.Find(name);
        if (!type) return KEPERR_SYMBOLNOTFOUND;
        const uint32_t n = KepEntryU32(type);
        return AnswerInto(n, length, buffer, [&](uint8_t* out) { std::memcpy(out, type, n); });
    }
    return AnswerInto(GetDatatypeBytes(nullptr), length, buffer, [&](uint8_t* out) {
        if (t->typeCountsFromSlots) {
            for (uint32_t i = 0; i < t->types.Count(); ++i) {
                const uint8_t* e = t->types.Slots()[i].entry;
                std::memcpy(out, e, KepEntryU32(e));
                out += KepEntryU32(e);
            }
            return;
        }
        std::memcpy(out, t->header->datatypes, t->header->datatypeBytes);
        out += t->header->datatypeBytes;
        for (uint32_t i = 0; i < t->areaCount; ++i) {
            if (!t->areas[i]) continue;
            std::memcpy(out, t->areas[i]->datatypes, t->areas[i]->datatypeBytes);
            out += t->areas[i]->datatypeBytes;
        }
    });
}

namespace {

// Every type name below a type, each walked once (so a type that holds
// itself ends), at most 32 levels down.
void CollectTypeNames(const KepDatatypeIndex& types, const uint8_t* type, int depth, CStringKeyMap& names) {
    if (depth >= KEP_MAX_TYPE_NESTING) return;
    auto visit = [&](const char* name, size_t n) {
        if (n == 0) return;
        bool isNew = false;
        names.Insert(name, n, &isNew);
        // A name seen before ends the walk here. A name without an entry in the table is still
        // listed; there is just nothing below it to visit.
        if (!isNew) return;
        if (const uint8_t* inner = types.Find(name, n)) CollectTypeNames(types, inner, depth + 1, names);
    };
    visit(KepTypeTypeName(type), KepTypeTypeNameLength(type));
    const uint8_t* item = KepTypeFirstItem(type);
    // Items have different lengths and lie one behind the other, each starting with its own
    // length, so they can be reached only in order.
    for (uint16_t i = 0; i < KepEntryU16(type + 40); ++i, item += KepEntryU32(item))
        visit(KepTypeTypeName(item), KepTypeTypeNameLength(item));
}

}  // namespace

uint32_t CKepWatchServerR0::GetDependentTypeNames(const char* name, uint32_t* count, uint32_t* length,
                                                  char* buffer) noexcept {
    if (!IsLoaded()) return KEPERR_SYMBOLNOTFOUND;
    const uint8_t* type = name ? table->types.Find(name) : nullptr;
    if (!type) return KEPERR_SYMBOLNOTFOUND;
    CStringKeyMap* names = nullptr;
    uint32_t result;
    // The map may throw when memory runs out. This method is noexcept, so an exception leaving it
    // would end the process.
    try {
        names = CStringKeyMap::Create();
        CollectTypeNames(table->types, type, 0, *names);
        // Each name takes its length plus a closing zero, and one more zero ends the list: "A1"
        // and "B" need 1 + 3 + 2 = 6 bytes.
        uint64_t needed = 1;
        for (auto* n = names->First(); n; n = names->NextInOrder(n)) needed += n->key.size() + 1;
        result = AnswerInto(needed, length, buffer, [&](uint8_t* out) {
            for (auto* n = names->First(); n; n = names->NextInOrder(n)) {
                std::memcpy(out, n->key.c_str(), n->key.size() + 1);
                out += n->key.size() + 1;
            }
            *out = 0;
        });
        // Set also when the buffer was too short or null, so a caller learns the number of names
        // together with the length.
        if (count) *count = static_cast<uint32_t>(names->Count());
    } catch (...) {
        result = KEPERR_NOMEMORY;
    }
    CStringKeyMap::Destroy(names);
    return result;
}

// Resolves the path to a handle for the time of the question, which also covers paths that name
// part of a symbol. Once a handle was given, every way out passes the release below; returning
// early would leave a reference behind.
uint32_t CKepWatchServerR0::GetTypeName(const char* path, uint32_t* length, char* buffer) noexcept {
    if (!path) return KEPERR_INVALIDPARM;
    uint32_t error = KEPERR_SYMBOLNOTFOUND;
    const uint32_t handle =
        KepGetHandleByName(path, static_cast<uint32_t>(std::strlen(path)), &error, nullptr, nullptr, false, 0);
    if (!handle) return error;
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    uint32_t result = CheckHandle(handle, &slot, &entry);
    if (!result) {
        const uint8_t* type = slot ? slot->type : entry->type;
        if (type)
            result = AnswerText(KepTypeName(type), KepTypeNameLength(type), length, buffer);
        else if (slot)
            result = AnswerText(SymTypeName(slot->entry), SymTypeNameLength(slot->entry), length, buffer);
        else
            result = KEPERR_SYMBOLNOTFOUND;
    }
    ReleaseHandle(handle, nullptr);
    return result;
}

// out must have room for three values: group, offset and size. For an entry with a chain they are
// those of its last link.
uint32_t CKepWatchServerR0::GetGroupOffsetSize(uint32_t handle, uint32_t* out) noexcept {
    if (!out) return KEPERR_INVALIDPARM;
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    if (const uint32_t r = CheckHandle(handle, &slot, &entry)) return r;
    if (slot) {
        out[0] = SymGroup(slot->entry);
        out[1] = SymOffset(slot->entry);
        out[2] = SymSize(slot->entry);
        return 0;
    }
    // Three numbers cannot describe a value that a method delivers or that starts some bytes into
    // its mapping, so these are refused.
    if (KepMethodLink(entry) || entry->addedOffset) return KEPERR_INCOMPATIBLE;
    const KepDynSymbol* last = KepLastLink(entry);
    out[0] = last->group;
    out[1] = last->offset;
    out[2] = last->size;
    return 0;
}

// ---- handle checks and values ----

bool CKepWatchServerR0::EarlierHandle(uint32_t handle, const KepSymbolTable* t) const noexcept {
    if (KepHandleVersion(handle) != symbolVersion) return true;
    if (!t) return false;
    // Index numbers go on from one table to the next, so an index below this table's first was
    // given out by an earlier table. This still shows when the version number in the handle
    // happens to match.
    return KepIsDynamicHandle(handle) ? (handle & KEP_HANDLE_INDEX) < t->pools.First()
                                      : (handle & KEP_HANDLE_STATIC_INDEX) < t->staticFirst;
}

// On success exactly one of slot and entry is set: slot for a static handle, entry for a dynamic
// one. Both are null after an error.
uint32_t CKepWatchServerR0::CheckHandle(uint32_t handle, KepSymbolSlot** slot, KepDynSymbol** entry,
                                        uint32_t freeCode, KepSymbolTable* given) noexcept {
    if (slot) *slot = nullptr;
    if (entry) *entry = nullptr;
    KepSymbolTable* t = UseTable(given);
    if (!t || !t->active) return KEPERR_SYMBOLNOTFOUND;
    // Comes before the lookups, so that an old handle is reported as such and not mistaken for
    // whatever now has the same number.
    if (EarlierHandle(handle, t)) return KEPERR_SYMBOLVERSIONINVALID;
    if (!KepIsDynamicHandle(handle)) {
        const uint32_t index = handle & KEP_HANDLE_STATIC_INDEX;
        if (index >= staticHandleCount) return KEPERR_INVALIDOFFSET;
        KepSymbolSlot* s = KepStaticSlot(t, index);
        if (!s || !s->entry) return KEPERR_SYMBOLNOTFOUND;
        if (slot) *slot = s;
        return 0;
    }
    KepDynSymbol* e = KepGetDynSymbolArrayEntry(handle, t);
    if (!e || e->references == 0) return freeCode;
    // The entry is still referenced but has lost its symbol, as LinkInvalidated leaves it; its
    // holder can still release it.
    if (!e->slot) return KEPERR_SYMBOLNOTACTIVE;
    if (entry) *entry = e;
    return 0;
}

uint32_t CKepWatchServerR0::ReadBytes(const void* data, uint32_t size, uint32_t* length, void* buffer) noexcept {
    // A buffer shorter than the value gets the first part without an error, and length tells how
    // much. length must not be null.
    const uint32_t n = size < *length ? size : *length;
    if (OneAccess(n)) {
        CopyOneAccess(buffer, data, n);
    } else if (n) {
        Lock();
        std::memcpy(buffer, data, n);
        Unlock();
    }
    *length = n;
    return 0;
}

// data already points at the byte. bit may be a whole bit offset, of which the last three bits
// count: 13 picks bit 5. The answer is one byte holding 0 or 1.
uint32_t CKepWatchServerR0::ReadBit(const void* data, uint32_t bit, uint32_t* length, void* buffer) noexcept {
    if (*length == 0) return KEPERR_INVALIDSIZE;
    bitLock.Enter();
    const uint8_t byte = *static_cast<const volatile uint8_t*>(data);
    bitLock.Leave();
    *static_cast<uint8_t*>(buffer) = (byte >> (bit % 8)) & 1;
    *length = 1;
    return 0;
}

uint32_t CKepWatchServerR0::WriteBit(void* data, uint32_t bit, uint32_t length, const void* value) noexcept {
    if (length != 1) return KEPERR_INVALIDSIZE;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    // Changing a bit rewrites its whole byte. Without the lock, two writers of neighbouring bits
    // could both start from the old byte and one change would be lost. bitLock is taken before
    // Lock; code that needs both must keep that order.
    bitLock.Enter();
    Lock();
    auto* byte = static_cast<uint8_t*>(data);
    *byte = (*static_cast<const uint8_t*>(value) & 1) ? (*byte | mask) : (*byte & ~mask);
    Unlock();
    bitLock.Leave();
    return 0;
}

uint32_t CKepWatchServerR0::WriteBytes(uint32_t indexGroup, void* data, uint32_t size, const uint8_t* type,
                                       uint32_t length, const void* value) noexcept {
    // A shorter write is accepted and changes the first bytes only. For a typed write the length
    // must pass this test as well.
    if (length > size) return KEPERR_INVALIDSIZE;
    if (indexGroup == KEPIG_SYM_TYPEDBYHND && type) {
        Lock();
        const uint32_t r = ::WriteTyped(table->types, type, static_cast<uint8_t*>(data),
                                        static_cast<const uint8_t*>(value), length);
        Unlock();
        return r == KEP_RESULT_TYPENOTFOUND ? KEPERR_NOTFOUND : r;
    }
    if (OneAccess(length)) {
        CopyOneAccess(data, value, length);
    } else if (length) {
        Lock();
        std::memcpy(data, value, length);
        Unlock();
    }
    return 0;
}

uint32_t CKepWatchServerR0::ReadValue(uint32_t handle, uint32_t* length, void* buffer) noexcept {
    // A null buffer is allowed only together with length 0; the copies further down do not test it
    // again.
    if (!length || (!buffer && *length)) return KEPERR_INVALIDPARM;
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    if (const uint32_t r = CheckHandle(handle, &slot, &entry)) return r;
    if (slot) {
        void* data = SlotData(slot);
        if (!data) return KEPERR_INVALIDDATA;
        if (SymFlags(slot->entry) & KEP_SYMFLAG_BIT) return ReadBit(data, SymOffset(slot->entry), length, buffer);
        return ReadBytes(data, SymSize(slot->entry), length, buffer);
    }
    return ReadEntry(entry, length, buffer);
}

// Separates finding a value from reading or writing it, so ReadAt and WriteAt can work on a place
// found before. bit is -1 unless the value is a single bit; data stays null when the value has no
// address.
uint32_t CKepWatchServerR0::LocateValue(KepDynSymbol* entry, KepValueAt* at) noexcept {
    if (!entry || !at) return KEPERR_INVALIDPARM;
    *at = KepValueAt{nullptr, entry->size, -1};
    if (const uint32_t r = ResolveDynamic(entry, &at->data, nullptr, &at->size)) return r;
    const KepDynSymbol* last = KepLastLink(entry);
    if (last != entry) {
        // Behind a pointer or reference a bit link counts its offset in bits.
        if (last->group == kBitGroupA || last->group == kBitGroupB) at->bit = static_cast<int32_t>(last->offset % 8);
    } else if (entry->flags & KEP_DYNFLAG_BIT) {
        KepSymbolAddress byte{};
        uint32_t bit = entry->offset % 8;
        KepByteOfBit(entry->group, entry->offset, &byte, &bit);
        at->bit = static_cast<int32_t>(bit);
    }
    return 0;
}

uint32_t CKepWatchServerR0::ReadEntry(KepDynSymbol* entry, uint32_t* length, void* buffer) noexcept {
    if (!entry || !length || (!buffer && *length)) return KEPERR_INVALIDPARM;
    // Methods and properties, also at the end of a chain, are served by a call, not by memory.
    if (KepMethodLink(entry)) return CallEntryRead(entry, length, buffer);
    KepValueAt at{};
    if (const uint32_t r = LocateValue(entry, &at)) return r;
    return ReadAt(entry, at, length, buffer);
}

uint32_t CKepWatchServerR0::ReadAt(const KepDynSymbol* entry, const KepValueAt& at, uint32_t* length,
                                   void* buffer) noexcept {
    if (!entry || !length || (!buffer && *length)) return KEPERR_INVALIDPARM;
    // No address could be mapped, so the value is asked for by index group and offset.
    if (!at.data) return ReadThroughGroup(entry, length, buffer);
    if (at.bit >= 0) return ReadBit(at.data, static_cast<uint32_t>(at.bit), length, buffer);
    return ReadBytes(at.data, at.size, length, buffer);
}

uint32_t CKepWatchServerR0::ReadThroughGroup(const KepDynSymbol* entry, uint32_t* length, void* buffer) noexcept {
    // The group read starts at the entry's base, so the bytes before the value are read too and
    // dropped. With addedOffset 6 and length 2, 8 bytes are asked for; if 8 come back, the last 2
    // are copied, and if 5 come back, length becomes 0.
    const uint64_t wanted = uint64_t{*length} + entry->addedOffset;
    if (wanted > 0xFFFFFFFFu) return KEPERR_INVALIDSIZE;
    KepReplyFrame* frame = AllocReply(static_cast<uint32_t>(wanted), 0);
    if (!frame) return KEPERR_NOMEMORY;
    uint32_t got = static_cast<uint32_t>(wanted);
    const uint32_t result = ReadByGroup(entry->group, entry->offset, &got, frame->Data());
    if (!result) {
        const uint32_t behind = got > entry->addedOffset ? got - entry->addedOffset : 0;
        const uint32_t n = behind < *length ? behind : *length;
        if (n) std::memcpy(buffer, frame->Data() + entry->addedOffset, n);
        *length = n;
    }
    KepFreeData(frame);
    return result;
}

uint32_t CKepWatchServerR0::WriteValue(uint32_t indexGroup, uint32_t handle, uint32_t length,
                                       const void* value) noexcept {
    if (!value && length) return KEPERR_INVALIDPARM;
    KepSymbolSlot* slot = nullptr;
    KepDynSymbol* entry = nullptr;
    if (const uint32_t r = CheckHandle(handle, &slot, &entry)) return r;
    if (!slot) return WriteEntry(indexGroup, entry, length, value);
    const uint8_t* symbol = slot->entry;
    // Tested before anything is mapped, so a refused write has no effect on the slot.
    if (SymFlags(symbol) & KEP_SYMFLAG_READONLY) return KEPERR_ACCESSDENIED;
    void* data = SlotData(slot);
    if (!data) return KEPERR_INVALIDDATA;
    if (SymFlags(symbol) & KEP_SYMFLAG_BIT) return WriteBit(data, SymOffset(symbol), length, value);
    return WriteBytes(indexGroup, data, SymSize(symbol), slot->type, length, value);
}

uint32_t CKepWatchServerR0::WriteEntry(uint32_t indexGroup, KepDynSymbol* entry, uint32_t length,
                                       const void* value) noexcept {
    if (!entry || (!value && length)) return KEPERR_INVALIDPARM;
    if (entry->slot && (SymFlags(entry->slot->entry) & KEP_SYMFLAG_READONLY)) return KEPERR_ACCESSDENIED;
    if (KepMethodLink(entry)) return CallEntryWrite(entry, length, value);
    KepValueAt at{};
    if (const uint32_t r = LocateValue(entry, &at)) return r;
    return WriteAt(indexGroup, entry, at, length, value);
}

uint32_t CKepWatchServerR0::WriteAt(uint32_t indexGroup, KepDynSymbol* entry, const KepValueAt& at, uint32_t length,
                                    const void* value) noexcept {
    if (!entry || (!value && length)) return KEPERR_INVALIDPARM;
    if (entry->slot && (SymFlags(entry->slot->entry) & KEP_SYMFLAG_READONLY)) return KEPERR_ACCESSDENIED;
    // WriteByGroup would write from the entry's base, so a value that begins addedOffset bytes
    // further on cannot be written this way.
    if (!at.data)
        return entry->addedOffset ? KEPERR_INCOMPATIBLE : WriteByGroup(entry->group, entry->offset, length, value);
    if (at.bit >= 0) return WriteBit(at.data, static_cast<uint32_t>(at.bit), length, value);
    // A typed write takes the type of what the chain reaches, not of its pointer.
    return WriteBytes(indexGroup, at.data, at.size, KepLastLink(entry)->type, length, value);
}

// ---- invalidated entries ----

void CKepWatchServerR0::LinkInvalidated(KepDynSymbol* entry) noexcept {
    entry->slot = nullptr;
    entry->node.height = 0;
    entry->node.right = nullptr;
    entry->node.left = invalidated ? &invalidated->node : nullptr;
    if (invalidated) invalidated->node.right = &entry->node;
    invalidated = entry;
    ++invalidatedCount;
}

void CKepWatchServerR0::UnlinkInvalidated(KepDynSymbol* entry) noexcept {
    UnlinkEntry(&invalidated, &invalidatedCount, entry);
}

// ---- tables ----

KepSymbolTable* CKepWatchServerR0::NewTable() noexcept {
    void* block = AllocTableMemory(sizeof(KepSymbolTable));
    if (!block) return nullptr;
    // The block is zeroed and then constructed in place, so DeleteTable has to call the destructor
    // itself and return the block through FreeTableMemory.
    std::memset(block, 0, sizeof(KepSymbolTable));
    return new (block) KepSymbolTable();
}

void CKepWatchServerR0::DeleteTable(KepSymbolTable* t) noexcept {
    if (!t) return;
    // The arrays hang on fields of the table, so they go before its destructor runs and the block
    // itself goes last. Of areas, just the array of pointers is freed here.
    FreeTableMemory(t->handles);
    FreeTableMemory(t->interfaces);
    FreeTableMemory(t->areas);
    t->~KepSymbolTable();
    FreeTableMemory(t);
}

// ---- memory areas ----

bool CKepWatchServerR0::AddMemoryArea(uint32_t indexGroup, uint32_t indexOffset, void* memory,
                                      uint32_t length) noexcept {
    auto* grown = static_cast<MemoryArea*>(MemAlloc(QxArrayBytes(size_t{memoryAreaCount_} + 1, sizeof(MemoryArea))));
    if (!grown) return false;
    if (memoryAreaCount_) std::memcpy(grown, memoryAreas_, memoryAreaCount_ * sizeof(MemoryArea));
    grown[memoryAreaCount_] = MemoryArea{indexGroup, indexOffset, static_cast<uint8_t*>(memory), length};
    MemFree(memoryAreas_);
    memoryAreas_ = grown;
    ++memoryAreaCount_;
    return true;
}

void* CKepWatchServerR0::FindMemoryArea(uint32_t indexGroup, uint32_t indexOffset, uint32_t length) const noexcept {
    for (uint32_t i = 0; i < memoryAreaCount_; ++i) {
        const MemoryArea& a = memoryAreas_[i];
        if (a.indexGroup != indexGroup || indexOffset < a.indexOffset) continue;
        const uint64_t start = indexOffset - a.indexOffset;
        // The whole request must fit into one area: with an area at offset 100 of length 16,
        // offset 110 with length 6 fits (10 + 6 = 16) and length 7 does not. The sum is made in 64
        // bits and cannot wrap. If areas overlap, the one added first wins.
        if (start + length <= a.length) return a.memory + start;
    }
    // Memory is addressed bitwise through the group after its byte group
    // (offset = byte x 8 + bit): a bit address lies in the byte that holds it.
    KepSymbolAddress byte{};
    uint32_t bit = 0;
    // Offsets in these two groups count from where a pointer leads, not from the start of an area,
    // so they are not looked up here.
    if (!KepByteOfBit(indexGroup, indexOffset, &byte, &bit) || byte.group == KEP_GROUP_DEREFERENCE ||
        byte.group == KEP_GROUP_REFERENCE)
        return nullptr;
    return FindMemoryArea(byte.group, byte.offset, length ? length : 1);
}

bool CKepWatchServerR0::InMemoryArea(uintptr_t address, uint64_t length) const noexcept {
    for (uint32_t i = 0; i < memoryAreaCount_; ++i) {
        const auto base = reinterpret_cast<uintptr_t>(memoryAreas_[i].memory);
        if (address < base) continue;
        // Subtractions only: a sum could wrap and land in the area.
        const uint64_t into = address - base, room = memoryAreas_[i].length;
        // The range must lie within a single area; two areas that happen to touch do not count as
        // one. A range ending exactly at the area's end is accepted.
        if (into <= room && length <= room - into) return true;
    }
    return false;
}

bool CKepWatchServerR0::LoadAddress(uintptr_t* address) const noexcept {
    // Tested before the memory is read, for the full width of a pointer. On failure *address keeps
    // its old value.
    if (!InMemoryArea(*address, sizeof(void*))) return false;
    *address = KepAddressAt(*address);
    return true;
}
