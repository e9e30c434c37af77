// Binary shape of the host interfaces: the slot number of every named
// operation, the slot count of each interface (no hidden destructor slots),
// and the sizes and offsets of the plain structures.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "framework/qxhost.h"
#include "qxtesselmodules/tesselitf.h"

namespace {

// g++ encodes a pointer to a virtual member function as 1 + the byte offset of
// its slot in the virtual table (Itanium C++ ABI on x86 and x86-64).
template <class F>
size_t SlotOf(F pmf) {
    // The ABI stores such a pointer as two words, the function part and an adjustment of `this`. A
    // target that stores it otherwise stops here at compile time instead of yielding a wrong
    // number.
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
    uintptr_t word;
    // Copies just the first of the two words, the function part; the adjustment of `this` plays no
    // role in the slot number.
    std::memcpy(&word, &pmf, sizeof word);
    // Slot offsets are multiples of the pointer size, so the added 1 is what remains. For a
    // non-virtual function the word is its address, which g++ keeps even. A failure is recorded
    // and the function still returns a number.
    EXPECT_EQ(word % sizeof(void*), 1u) << "not a virtual function";
    // Slot 3 on a 64-bit target is stored as 1 + 3 * 8 = 25, and (25 - 1) / 8 gives 3 again; on a
    // 32-bit one it is 13, and (13 - 1) / 4 gives 3.
    return (word - 1) / sizeof(void*);
}

// The slot a derived interface would give its first own operation: the slot
// count of I.
template <class I>
size_t SlotCount() {
    struct Next : I {
        virtual void Added() noexcept = 0;
    };
    return SlotOf(&Next::Added);
}

// One row of a check. The macros below fill it, and `actual` is already decoded when the row
// reaches Check.
struct SlotCase {
    const char* name;
    size_t actual;
    size_t expected;
};

#define SLOT(I, M, n) SlotCase{#I "::" #M, SlotOf(&I::M), n}
// SLOT rows notice a shift at or before the operation they name; this row also notices one added
// or lost behind the last named one. A new interface is best given both.
#define COUNT(I, n) SlotCase{#I " slot count", SlotCount<I>(), n}

// Goes on after a mismatch, so one run shows each row that moved. The rows are built before the
// call: a "not a virtual function" failure from SlotOf comes earlier and without a row's name.
void Check(const std::vector<SlotCase>& cases) {
    for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// AddRef is first and QueryInterface second, where COM has them the other way round. Code that
// assumed COM's order would call the wrong one of the two through the table.
TEST(SlotTable, ObjectModelUsesHostOrder) {
    Check({
        SLOT(IQxUnknown, AddRef, 0), SLOT(IQxUnknown, QueryInterface, 1), SLOT(IQxUnknown, Release, 2),
        COUNT(IQxUnknown, 3),
        // Derived interfaces keep the base slots.
        SLOT(IQxComObjectServer, AddRef, 0), SLOT(IQxComObjectServer, QueryInterface, 1),
        SLOT(IQxComObjectServer, Release, 2), SLOT(IQxADI, Release, 2),
    });
}

// Operations without a row are held in place by their neighbours. Were one of slots 7 to 9
// dropped, QueryObjectInterface would decode to 9 instead of 10 and the count to 18 instead of 19.
TEST(SlotTable, ObjectServer) {
    Check({
        SLOT(IQxComObjectServer, RegisterClassFactory, 5),
        SLOT(IQxComObjectServer, RegisterObject, 6),
        SLOT(IQxComObjectServer, QueryObjectInterface, 10),
        SLOT(IQxComObjectServer, UnregisterClassFactory, 13),
        SLOT(IQxComObjectServer, UnregisterObject, 14),
        SLOT(IQxComObjectServer, LogMessage, 16),
        SLOT(IQxComObjectServer, TraceMessage, 18),
        COUNT(IQxComObjectServer, 19),
    });
}

// An interface's own operations start at 3, behind the three of IQxUnknown. CreateMessage is thus
// the one own operation of the logger (3 + 1 = 4), while Send at 12 closes a table of 13.
TEST(SlotTable, EventLoggerMessagesAndArguments) {
    Check({
        SLOT(IQxEventLogger, CreateMessage, 3), COUNT(IQxEventLogger, 4),
        SLOT(IQxMessage, GetArguments, 11), SLOT(IQxMessage, Send, 12), COUNT(IQxMessage, 13),
        SLOT(IQxMessageArguments, AddArgument, 4), SLOT(IQxMessageArguments, Clear, 6),
        COUNT(IQxMessageArguments, 7),
        SLOT(IQxSourceInfo, GetEntryCount, 3), SLOT(IQxSourceInfo, GetEntries, 4),
        SLOT(IQxSourceInfo, GetTotalLength, 5), SLOT(IQxSourceInfo, GetBuffer, 6), COUNT(IQxSourceInfo, 7),
    });
}

// Reallocate stands at 5, directly behind the five slots counted for IQxMemoryAllocator, so an
// operation added to the allocator must not go in without moving these numbers too.
TEST(SlotTable, SystemAndMemoryServices) {
    Check({
        SLOT(IQxSystemServices, AddPort, 5), SLOT(IQxSystemServices, RemovePort, 6),
        SLOT(IQxSystemServices, SendFrame, 7), SLOT(IQxSystemServices, AllocMem, 8),
        SLOT(IQxSystemServices, FreeMem, 9), SLOT(IQxSystemServices, Service10, 10),
        SLOT(IQxSystemServices, AddRoute, 12), SLOT(IQxSystemServices, RemoveRoute, 13),
        SLOT(IQxSystemServices, AllocatePortNumber, 14), SLOT(IQxSystemServices, Service15, 15),
        SLOT(IQxSystemServices, GetLocalAddress, 16), SLOT(IQxSystemServices, Service18, 18),
        COUNT(IQxSystemServices, 19),
        SLOT(IQxMemoryProvider, GetAllocator, 3), COUNT(IQxMemoryProvider, 4),
        SLOT(IQxMemoryProvider2, GetAllocator, 3), SLOT(IQxMemoryProvider2, GetReallocator, 4),
        COUNT(IQxMemoryProvider2, 5),
        // Not reference counted: no IQxUnknown slots.
        SLOT(IQxMemoryAllocator, Allocate, 0), SLOT(IQxMemoryAllocator, AllocFrame, 1),
        SLOT(IQxMemoryAllocator, Free, 2), SLOT(IQxMemoryAllocator, Service4, 4), COUNT(IQxMemoryAllocator, 5),
        SLOT(IQxMemoryReallocator, Reallocate, 5), COUNT(IQxMemoryReallocator, 6),
    });
}

// Both interfaces have 23 slots with a time operation in the last, so their counts cannot tell
// them apart; the named slots do. The eleven slots 3 to 13 of the real-time services are held by
// InitCriticalSection at 14.
TEST(SlotTable, RealtimeServicesAndHostLink) {
    Check({
        SLOT(IQxRealtimeServices, InitCriticalSection, 14),
        SLOT(IQxRealtimeServices, DeleteCriticalSection, 15),
        SLOT(IQxRealtimeServices, EnterCriticalSection, 16),
        SLOT(IQxRealtimeServices, LeaveCriticalSection, 17),
        SLOT(IQxRealtimeServices, InitConcurrentSection, 18),
        SLOT(IQxRealtimeServices, DeleteConcurrentSection, 19),
        SLOT(IQxRealtimeServices, QueryContext, 20),
        SLOT(IQxRealtimeServices, IsWindowsContext, 21),
        SLOT(IQxRealtimeServices, GetTime, 22),
        COUNT(IQxRealtimeServices, 23),
        SLOT(IQxCtrlSystemLink, ReadCounter, 12), SLOT(IQxCtrlSystemLink, GetCurrentTime, 22),
        COUNT(IQxCtrlSystemLink, 23),
    });
}

// The two registries have one shape, registering at 3 and unregistering at 4. In
// IQxComFuncProvider the release is not next to the creation: slot 4 lies between them.
TEST(SlotTable, RegistriesFactoriesAndDebugUnit) {
    Check({
        SLOT(IQxComFuncRegistry, RegisterFunction, 3), SLOT(IQxComFuncRegistry, UnregisterFunction, 4),
        COUNT(IQxComFuncRegistry, 5),
        SLOT(IQxDbgUnitRegistry, RegisterDbgUnit, 3), SLOT(IQxDbgUnitRegistry, UnregisterDbgUnit, 4),
        COUNT(IQxDbgUnitRegistry, 5),
        SLOT(IQxComParentNotification, ChildAdded, 3), SLOT(IQxComParentNotification, ChildRemoved, 4),
        SLOT(IQxBaseClassFactory, CreateInstance, 3), SLOT(IQxBaseClassFactory, GetNextClassId, 4),
        SLOT(IQxBaseClassFactory, GetClassName, 5), COUNT(IQxBaseClassFactory, 6),
        SLOT(IQxRtClassFactory, CreateInstance, 3), COUNT(IQxRtClassFactory, 4),
        SLOT(IQxComFuncProvider, CreateFunction, 3), SLOT(IQxComFuncProvider, ReleaseFunction, 5),
        COUNT(IQxComFuncProvider, 6),
        SLOT(IQxComObjectParent, ChildAdded, 3), SLOT(IQxComObjectParent, ChildRemoved, 4),
        SLOT(IQxDbgUnit, HasModuleName, 3), SLOT(IQxDbgUnit, GetModuleName, 4),
        SLOT(IQxDbgUnit, GetImageRange, 5), SLOT(IQxDbgUnit, GetModulePath, 6), COUNT(IQxDbgUnit, 7),
        SLOT(IQxDbgUnitVersion, GetVersion, 3), SLOT(IQxDbgUnitFlags, TestFlags, 3),
    });
}

// IQxComObject is named without a gap from 3 to 13, so two of its operations swapped show up here,
// which the count of 14 alone would not tell. GetClassId has slot 3 in IQxPersist as well.
TEST(SlotTable, ModuleObjectInterfaces) {
    Check({
        SLOT(IQxPersist, GetClassId, 3),
        SLOT(IQxComObject, GetClassId, 3), SLOT(IQxComObject, GetObjectId, 4),
        SLOT(IQxComObject, GetObjectName, 5), SLOT(IQxComObject, SetObjectId, 6),
        SLOT(IQxComObject, SetObjectName, 7), SLOT(IQxComObject, QxSetObjState, 8),
        SLOT(IQxComObject, GetObjState, 9), SLOT(IQxComObject, QxGetObjPara, 10),
        SLOT(IQxComObject, QxSetObjPara, 11), SLOT(IQxComObject, GetParentObjectId, 12),
        SLOT(IQxComObject, SetParentObjectId, 13), COUNT(IQxComObject, 14),
        SLOT(IQxADI, GetImagePtr, 3), SLOT(IQxADI, ReleaseImagePtr, 4), SLOT(IQxADI, GetImageSize, 5),
        COUNT(IQxADI, 6),
        SLOT(IQxWatchSource, CheckAddress, 3), SLOT(IQxWatchSource, ReadParameter, 4),
        SLOT(IQxWatchSource, WriteParameter, 5), SLOT(IQxWatchSource, GetAddressPointer, 6),
        SLOT(IQxCyclic, CycleUpdate, 3), COUNT(IQxCyclic, 4),
        SLOT(IQxIoCyclic, InputUpdate, 3), SLOT(IQxIoCyclic, OutputUpdate, 4),
        SLOT(IQxPostCyclic, PostCyclicUpdate, 3), SLOT(IQxPreInputCyclic, PreInputUpdate, 3),
    });
}

// The callers share one shape, AddModule at 3 and RemoveModule at 4; the last two are sampled by
// one operation each.
TEST(SlotTable, TaskAndCallers) {
    Check({
        SLOT(IQxTask, GetCycleCounter, 3), SLOT(IQxTask, GetCycleTime, 4), SLOT(IQxTask, GetPriority, 5),
        SLOT(IQxTask, GetCurrentTime, 7), COUNT(IQxTask, 10),
        SLOT(IQxCyclicCaller, AddModule, 3), SLOT(IQxCyclicCaller, RemoveModule, 4), COUNT(IQxCyclicCaller, 5),
        SLOT(IQxIoCyclicCaller, AddModule, 3), SLOT(IQxIoCyclicCaller, RemoveModule, 4),
        SLOT(IQxPostCyclicCaller, AddModule, 3), SLOT(IQxPreInputCyclicCaller, RemoveModule, 4),
    });
}

// RunCycle has slot 10, the slot count of IQxTask, so the additions of IQxRTimeTask start right
// behind the task's operations. The source and sink servers differ after slot 5: NotImplemented1
// takes 6 in the source server, which puts GetDataSize at 7 there and at 6 in the sink server.
TEST(SlotTable, TesselApplicationInterfaces) {
    Check({
        SLOT(IQxRTimeTask, GetCurrentTime, 7), SLOT(IQxRTimeTask, Reserved9, 9), SLOT(IQxRTimeTask, RunCycle, 10),
        SLOT(IQxRTimeTask, RTimeReserved11, 11), SLOT(IQxRTimeTask, RTimeReserved13, 13),
        SLOT(IQxRTimeTask, SetStoredValue, 14), SLOT(IQxRTimeTask, GetStoredValue, 15), COUNT(IQxRTimeTask, 16),
        SLOT(IQxKepInvoker, KepSlot3, 3), SLOT(IQxKepInvoker, KepSlot11, 11), SLOT(IQxKepInvoker, KepSlot12, 12),
        COUNT(IQxKepInvoker, 13),
        SLOT(IQxTesselPortReadWrite, WriteObjPara, 3), SLOT(IQxTesselPortReadWrite, ReadObjPara, 4),
        SLOT(IQxTesselPortReadWrite, ReadObjParaSize, 5), COUNT(IQxTesselPortReadWrite, 6),
        SLOT(IQxTesselExternalSourceServer, RegisterCallback, 3), SLOT(IQxTesselExternalSourceServer, Write, 5),
        SLOT(IQxTesselExternalSourceServer, NotImplemented1, 6), SLOT(IQxTesselExternalSourceServer, GetDataSize, 7),
        SLOT(IQxTesselExternalSourceServer, PushSamples, 8), SLOT(IQxTesselExternalSourceServer, NotImplemented2, 9),
        COUNT(IQxTesselExternalSourceServer, 10),
        SLOT(IQxTesselExternalSourceClient, OnDataRequest, 3), COUNT(IQxTesselExternalSourceClient, 4),
        SLOT(IQxTesselExternalSinkServer, UnregisterCallback, 4), SLOT(IQxTesselExternalSinkServer, Read, 5),
        SLOT(IQxTesselExternalSinkServer, GetDataSize, 6), SLOT(IQxTesselExternalSinkServer, ReadSamples, 7),
        COUNT(IQxTesselExternalSinkServer, 8),
        SLOT(IQxTesselExternalSinkClient, OnData, 3), COUNT(IQxTesselExternalSinkClient, 4),
        SLOT(IQxJobCaller_, CreateJob, 3), SLOT(IQxJobCaller_, DeleteJob, 4),
        SLOT(IQxJobCaller_, QueryJobInterface, 5), SLOT(IQxJobCaller_, NotImplemented, 6),
        SLOT(IQxJobCaller_, GetJobExecutionTime, 7), SLOT(IQxJobCaller_, GetJobDuration, 8),
        SLOT(IQxJobCaller_, SetJobTimeout, 9), SLOT(IQxJobCaller_, GetJobTimeout, 10),
        SLOT(IQxJobCaller_, StartJob, 11), SLOT(IQxJobCaller_, CancelJob, 12), SLOT(IQxJobCaller_, WaitJob, 13),
        COUNT(IQxJobCaller_, 14),
        SLOT(IQxJobCallee, Execute, 3), COUNT(IQxJobCallee, 4),
        // No IQxUnknown base; the deleting destructor takes one slot.
        SLOT(IQxJobCalleeInfo_, GetAbortReason, 0), SLOT(IQxJobCalleeInfo_, GetArguments, 1),
        SLOT(IQxJobCalleeInfo_, GetUserData, 2), SLOT(IQxJobCalleeInfo_, SetUserData, 3),
        SLOT(IQxJobCalleeInfo_, Destroy, 4), COUNT(IQxJobCalleeInfo_, 5),
    });
}

// IQxCtrl2 does not extend IQxCtrl: its slot 3 is GetVersion where IQxCtrl has Connect, so a
// pointer to one must not be used as the other.
TEST(SlotTable, ControlObjectsUseComOrder) {
    Check({
        SLOT(IQxCtrl, QueryInterface, 0), SLOT(IQxCtrl, AddRef, 1), SLOT(IQxCtrl, Release, 2),
        SLOT(IQxCtrl, Connect, 3), SLOT(IQxCtrl, Disconnect, 4), SLOT(IQxCtrl, AttachRealtime, 5),
        SLOT(IQxCtrl, DetachRealtime, 6), SLOT(IQxCtrl, Reserved9, 9), COUNT(IQxCtrl, 10),
        SLOT(IQxCtrl2, QueryInterface, 0), SLOT(IQxCtrl2, GetVersion, 3), COUNT(IQxCtrl2, 4),
        SLOT(IComClassFactory, CreateInstance, 3), SLOT(IComClassFactory, LockServer, 4),
    });
}

// The decoding above must name the slot a call really goes through: call
// slot 3 of a logger straight through its table.
TEST(SlotTable, DecodedSlotIsTheDispatchedSlot) {
    // Lives on the stack, so its reference counts are constants and Release deletes nothing.
    struct Probe final : IQxEventLogger {
        int created = 0;
        uint32_t AddRef() noexcept override { return 1; }
        HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
        uint32_t Release() noexcept override { return 1; }
        // Looks at none of its arguments, which is why the call below may pass nulls.
        HRESULT CreateMessage(const QxEventDescriptor*, uint32_t, uint32_t, IQxSourceInfo*,
                              IQxMessage**) noexcept override {
            ++created;
            return S_OK;
        }
    } probe;
    using Fn = HRESULT (*)(IQxEventLogger*, const QxEventDescriptor*, uint32_t, uint32_t, IQxSourceInfo*, IQxMessage**);
    // Converted to the interface first, so that the address is the one whose first word is the
    // table pointer.
    IQxEventLogger* itf = &probe;
    // The ABI puts the table pointer at the start of the object, and it points at slot 0.
    void** table = *reinterpret_cast<void***>(itf);
    size_t slot = SlotOf(&IQxEventLogger::CreateMessage);
    // g++ on Linux passes `this` like a first ordinary argument, so a plain function pointer with
    // the object in front makes the same call as a virtual one.
    reinterpret_cast<Fn>(table[slot])(itf, nullptr, 0, 0, nullptr, nullptr);
    // A wrong number would have reached another entry, such as Release at 2, and left the counter
    // at 0.
    EXPECT_EQ(probe.created, 1);
}

// Interfaces are a table pointer and nothing else, and never have a virtual
// destructor (which would take two slots).
template <class I>
void ExpectPureInterface() {
    // A data member, or a second base with virtual functions and so a second table pointer, would
    // make it larger. The printed type name is g++'s encoded one, such as "7IQxCtrl".
    EXPECT_EQ(sizeof(I), sizeof(void*)) << typeid(I).name();
    EXPECT_FALSE(std::has_virtual_destructor_v<I>) << typeid(I).name();
}
// Expands to one check per type, from left to right; a failure does not keep the later types from
// being checked.
template <class... I>
void ExpectPureInterfaces() {
    (ExpectPureInterface<I>(), ...);
}

// IQxJobCalleeInfo_ belongs here too: its Destroy is an ordinary virtual function in a single
// slot, so the type has no virtual destructor.
TEST(SlotTable, InterfacesHoldNoDataAndNoDestructor) {
    ExpectPureInterfaces<IQxUnknown, IQxComObjectServer, IQxEventLogger, IQxMessage, IQxMessageArguments,
                         IQxSourceInfo, IQxSystemServices, IQxMemoryProvider, IQxMemoryProvider2,
                         IQxMemoryAllocator, IQxMemoryReallocator, IQxRealtimeServices, IQxCtrlSystemLink,
                         IQxComFuncRegistry, IQxDbgUnitRegistry, IQxComParentNotification, IQxPersist,
                         IQxComObject, IQxADI, IQxWatchSource, IQxTask, IQxCyclic, IQxIoCyclic, IQxPostCyclic,
                         IQxPreInputCyclic, IQxCyclicCaller, IQxIoCyclicCaller, IQxPostCyclicCaller,
                         IQxPreInputCyclicCaller, IQxBaseClassFactory, IQxRtClassFactory, IQxComFuncProvider,
                         IQxComObjectParent, IQxDbgUnit, IQxDbgUnitVersion, IQxDbgUnitFlags, IComUnknown,
                         IComClassFactory, IQxCtrl, IQxCtrl2, IQxRTimeTask, IQxKepInvoker,
                         IQxTesselPortReadWrite, IQxTesselExternalSourceServer, IQxTesselExternalSourceClient,
                         IQxTesselExternalSinkServer, IQxTesselExternalSinkClient, IQxJobCaller_, IQxJobCallee,
                         IQxJobCalleeInfo_>();
}

TEST(StructureLayout, SizesAndOffsets) {
    EXPECT_EQ(sizeof(GUID), 16u);
    // eventId begins 16 bytes in, the size of one GUID, and severity 4 bytes later; an array of
    // descriptors steps by 24.
    EXPECT_EQ(sizeof(QxEventDescriptor), 24u);
    EXPECT_EQ(offsetof(QxEventDescriptor, eventId), 16u);
    EXPECT_EQ(offsetof(QxEventDescriptor, severity), 20u);
    // Five pointer-sized words and a u32: 44 bytes on 64-bit targets.
    EXPECT_EQ(sizeof(CallerEntry), 5 * sizeof(void*) + 4);
    // At 40 on 64-bit targets and 20 on 32-bit ones. As 44 is no multiple of 8, the structure has
    // to stay packed: natural alignment would pad it to 48.
    EXPECT_EQ(offsetof(CallerEntry, sortKey), 5 * sizeof(void*));
    if (sizeof(void*) == 8) {
        EXPECT_EQ(sizeof(CallerEntry), 44u);
    }
    // Records follow the header directly, the first at byte 12. With 3 data bytes padded to 4 it
    // takes 12 + 4 bytes, so the second starts at 28.
    EXPECT_EQ(sizeof(QxInitParaListHeader), 12u);
    EXPECT_EQ(offsetof(QxInitParaListHeader, count), 4u);
    EXPECT_EQ(sizeof(QxInitParaRecord), 12u);
    EXPECT_EQ(sizeof(QxSourceInfoEntry), 12u);
    // One size for both word sizes, unlike the router table below, which grows with the pointer.
    EXPECT_EQ(sizeof(QxCriticalSectionRecord), 48u);
    // Router table: 8-byte address, context word, then the entries; entry 10
    // (counting the address as entry 0) is GetPortRecord.
    EXPECT_EQ(offsetof(QxLumRouterFunctions, context), 8u);
    // Entry n lies at 8 + (n - 1) * pointer size, the context being entry 1. For entry 10 that is
    // 80 on 64-bit targets and 44 on 32-bit ones.
    EXPECT_EQ(offsetof(QxLumRouterFunctions, GetPortRecord), 8 + 9 * sizeof(void*));
    // The numbers in these names are not uniformly entry numbers: PassThrough1 is entry 9 and
    // PassThrough2 entry 11, while Reserved12 and PassThrough14 are entries 12 and 14.
    EXPECT_EQ(offsetof(QxLumRouterFunctions, PassThrough1), 8 + 8 * sizeof(void*));
    EXPECT_EQ(offsetof(QxLumRouterFunctions, PassThrough2), 8 + 10 * sizeof(void*));
    EXPECT_EQ(offsetof(QxLumRouterFunctions, Reserved12), 8 + 11 * sizeof(void*));
    EXPECT_EQ(offsetof(QxLumRouterFunctions, PassThrough14), 8 + 13 * sizeof(void*));
    // PassThrough14 is the last entry: 8 + 14 * 8 = 120 bytes on 64-bit targets, 64 on 32-bit
    // ones.
    EXPECT_EQ(sizeof(QxLumRouterFunctions), 8 + 14 * sizeof(void*));
    EXPECT_EQ(offsetof(LumPortRecord, version), 0u);
    EXPECT_EQ(offsetof(LumPortRecord, object), 8u);
    // Directly behind the object pointer: at 16 on 64-bit targets, at 12 on 32-bit ones.
    EXPECT_EQ(offsetof(LumPortRecord, callback), 8 + sizeof(void*));
}

// Sizes say nothing about the values or the order of a GUID's fields, so identifiers are compared
// as text. The last case shows that QxClsId puts its number in the first field.
TEST(StructureLayout, IdentifiersKeepTheirTextForm) {
    struct IdCase {
        GUID id;
        const char* text;
    };
    const IdCase cases[] = {
        {IID_IQxComObjectServer, "{00000030-0000-0000-E000-000000000064}"},
        {IID_IQxDbgUnitVersion, "{00000060-0001-0000-E000-000000000064}"},
        {IID_IQxCyclicCaller, "{0300001E-0000-0000-E000-000000000064}"},
        {IID_IQxKepInvoker, "{08500105-0000-0000-E000-000000000064}"},
        {IID_IQxTesselPortReadWrite, "{E25619AF-2032-4DD0-879A-9A147624BBD8}"},
        {IID_IQxTesselExternalSourceServer, "{13342FD7-BC89-464C-BDCB-B518D4A64DBE}"},
        {IID_IQxTesselExternalSinkServer, "{B26C74E4-0ADF-460D-9F81-9D506130293E}"},
        {IID_IQxJobCaller_, "{5F0413CE-7186-413D-88B3-E0CE177DEF05}"},
        {IID_IQxJobInterface, "{B6ED365E-9146-439A-94A0-E5D91DF00469}"},
        {IID_IQxEventLogger, "{B2D5D4E2-07F6-44F4-A292-92CA8035AA86}"},
        {IID_IQxMessageArgumentsByRef, "{D3E324B1-1B20-4439-B9FD-DEEFD5F940F1}"},
        {IID_IQxCtrl, "{DD2974A6-A124-4507-8590-8B2B50248E63}"},
        {QxClsId(0x02040001), "{02040001-0000-0000-F000-000000000064}"},
    };
    for (const IdCase& c : cases) {
        // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and one more holds the
        // terminating NUL.
        char text[39];
        QxGuidToText(c.id, text);
        // Compares the characters, not the pointers, and minds the case: the hex letters must come
        // out as capitals.
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
