/*
 * Serves module parameters from tables of QxParamDef rows: a linear lookup finds the row, and its
 * flags and function pointers decide how a value is read, checked, stored and followed up. An id
 * without a usable row goes on to the module's base reader or writer. The listing functions derive
 * a class's catalogue from the same rows, merged with a frame table and fixed base rows. A table
 * write holds the module's busy word from its first state check through the hooks, while a read
 * takes no hold. The block holder at the end tracks whether its memory is lent or its own.
 */
#include "qxorvantakernel/base/orvparams.h"

#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvbase.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/orvtext.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaKernelQxCom {

namespace {

bool AllZero(const void* data, uint32_t length) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The stored value already equals the written one: bytewise, or for an exact
// f64 by ==, so a NaN always counts as new and -0.0 as the 0.0 held.
bool SameValue(const QxParamDef& d, const void* field, const void* data) noexcept {
    if (d.flags & kParamText) return QxTextEquals(static_cast<const char*>(field), static_cast<const char*>(data));
    if ((d.flags & kParamExactF64) && d.width == sizeof(double)) {
        // Copied out because an untyped pointer promises no alignment for a double.
        double held, given;
        std::memcpy(&held, field, sizeof held);
        std::memcpy(&given, data, sizeof given);
        return held == given;
    }
    return std::memcmp(field, data, d.width) == 0;
}

// A text keeps at most 255 characters and NUL fill; anything else its bytes.
void StoreValue(const QxParamDef& d, void* field, const void* data) noexcept {
    if (d.flags & kParamText)
        QxCopyText(static_cast<char*>(field), static_cast<const char*>(data));
    else
        std::memcpy(field, data, d.width);
}

}  // namespace

// The first row wins when an id occurs twice. The result points into the table, so it lives only
// as long as the table does.
const QxParamDef* QxFindParam(std::span<const QxParamDef> table, uint32_t id) noexcept {
    for (const QxParamDef& d : table)
        if (d.id == id) return &d;
    return nullptr;
}

const char* QxCommonParamName(uint32_t id) noexcept {
    switch (id) {
        case 0x02040001: return "cyclic mode";
        case 0x02040002: return "stored byte";
        case kParaCallerBlock: return "caller block";
        case 0x02040006: return "channel count";
        case 0x02040010: return "message level";
        case 0x02040011: return "configured";
        case 0x02040012: return "enable level";
        case 0x02040013: return "reset level";
        case 0x02040101: return "type code 1";
        case 0x02040102: return "type code 2";
        case 0x02040103: return "type code 3";
        case 0x02040105: return "inversion 1";
        case 0x02040106: return "inversion 2";
        case 0x02040107: return "inversion 3";
        case 0x02040108: return "inversion 4";
        case 0x02041001: return "value link 1";
        case 0x02041002: return "value link 2";
        case 0x02041003: return "value link 3";
        case 0x02041010: return "time link";
        case 0x02041011: return "enable link";
        case 0x02041012: return "reset link";
        case 0x0300002A: return "data-area size list";
        case 0x03002060: return "task object id";
        default: return nullptr;
    }
}

namespace {

// The ids the base reader and writer answer for every module.
constexpr QxParamInfo kBaseRows[] = {
    {0x02040001, 1, kQxParamU8, kQxParamReadable | kQxParamWriteAnyState, "cyclic mode"},
    {0x02040010, 2, kQxParamI16, kQxParamReadable | kQxParamWriteAnyState, "message level"},
    {0x02040011, 1, kQxParamU8, kQxParamReadable, "configured"},
    {0x03002060, 4, kQxParamU32, kQxParamReadable | kQxParamWriteAnyState, "task object id"},
};

QxParamInfo InfoOf(const QxParamDef& d) noexcept {
    uint16_t access = 0;
    // Same condition as in QxReadParam; the two must change together or the listing misstates what
    // can be read.
    if (!(d.flags & kParamWriteOnly) && (d.field || d.read)) access |= kQxParamReadable;
    // An explicit write mask overrides the flags. Otherwise the empty branch leaves a read-only
    // row, or one with neither field nor writer, without write bits.
    if (d.writes != 0)
        access |= d.writes;
    else if ((d.flags & kParamReadOnly) || (!d.field && !d.write))
        ;
    else if (d.flags & (kParamChannelCount | kParamPreopOnly))
        access |= kQxParamWriteUntilPreop;
    else
        access |= kQxParamWriteAnyState;
    return QxParamInfo{d.id, d.width, d.type, access, d.name ? d.name : QxCommonParamName(d.id)};
}

// Calls row(info) for each listed row in order until it answers true.
template <class Row>
void WalkCatalog(std::span<const QxParamDef> own, std::span<const QxParamDef> frame, Row&& row) noexcept {
    // Looking only at earlier rows lists the first of duplicate ids, the one QxFindParam serves.
    // With own ids A, B and frame ids B, C the walk gives A, B, C, then the base rows.
    for (size_t i = 0; i < own.size(); ++i)
        if (!QxFindParam(own.first(i), own[i].id) && row(InfoOf(own[i]))) return;
    for (size_t i = 0; i < frame.size(); ++i)
        if (!QxFindParam(own, frame[i].id) && !QxFindParam(frame.first(i), frame[i].id) && row(InfoOf(frame[i])))
            return;
    for (const QxParamInfo& b : kBaseRows)
        if (!QxFindParam(own, b.id) && !QxFindParam(frame, b.id) && row(b)) return;
}

}  // namespace

uint32_t QxCatalogCount(std::span<const QxParamDef> own, std::span<const QxParamDef> frame) noexcept {
    uint32_t n = 0;
    // The comma expression counts and yields false, so the walk never stops early.
    WalkCatalog(own, frame, [&](const QxParamInfo&) { return ++n, false; });
    return n;
}

HRESULT QxCatalogParam(std::span<const QxParamDef> own, std::span<const QxParamDef> frame, uint32_t index,
                       QxParamInfo* info) noexcept {
    if (!info) return E_POINTER;
    uint32_t n = 0;
    bool found = false;
    WalkCatalog(own, frame, [&](const QxParamInfo& row) {
        // Compared before the increment, so index 0 is the first listed row. An index past the end
        // leaves *info untouched and answers E_INVALIDARG.
        if (n++ != index) return false;
        *info = row;
        return found = true;
    });
    return found ? S_OK : E_INVALIDARG;
}

HRESULT QxReadFixed(const void* value, uint32_t width, uint32_t* length, void* buffer) noexcept {
    if (!length) return E_POINTER;
    // Tested before the buffer, so a size query may pass null: for a width of 8 and *length 0,
    // *length becomes 8.
    if (*length < width) {
        *length = width;
        return QX_E_INVALIDSIZE;
    }
    if (!buffer) return E_POINTER;
    std::memcpy(buffer, value, width);
    *length = width;
    return S_OK;
}

HRESULT QxReadParam(std::span<const QxParamDef> table, CQxOrvBase& module, uint32_t id, uint32_t* length,
                    void** data) noexcept {
    const QxParamDef* d = QxFindParam(table, id);
    if (!d || (d->flags & kParamWriteOnly) || (!d->field && !d->read))
        return module.BaseGetObjPara(id, length, data, 0);
    if (!length || !data) return E_POINTER;
    // The accessor must check length and buffer itself; the row's width is not applied here and
    // *data may be null.
    if (d->read) return d->read(module, length, *data);
    return QxReadFixed(d->field(module), d->width, length, *data);
}

HRESULT QxWriteParam(std::span<const QxParamDef> table, CQxOrvBase& module, const QxParamHooks& hooks, uint32_t id,
                     uint32_t length, const void* data) noexcept {
    const QxParamDef* d = QxFindParam(table, id);
    if (!d || (d->flags & kParamReadOnly) || (!d->field && !d->write))
        return module.BaseSetObjPara(id, length, data, 0);
    if (d->width != 0 && length != d->width) return QX_E_INVALIDSIZE;
    // With a fixed width the length already matches, so null with length 0 gets through only on
    // rows of width 0.
    if (length != 0 && !data && !(d->flags & kParamNullData)) return E_POINTER;

    // Taken before the state is read, so state test, comparison, store and hooks fall under one
    // hold.
    QxReconfigGuard guard(module.Busy());
    // This path always returns, so check and the later flags do not apply to it. With 4 held in
    // PREOP, writing 4 changes nothing, 0 is refused, and 6 is stored before setupMemory, which
    // receives only the module.
    if ((d->flags & kParamChannelCount) && d->field) {
        void* field = d->field(module);
        if (std::memcmp(field, data, d->width) == 0) return S_OK;
        const uint32_t state = module.GetState();
        if (state != QX_STATE_INIT && state != QX_STATE_PREOP) return S_OK;  // ignored once set up
        if (AllZero(data, d->width)) return ORV_E_CHANNELCOUNT;
        std::memcpy(field, data, d->width);
        return hooks.setupMemory ? hooks.setupMemory(module) : S_OK;
    }
    if (d->flags & kParamPreopOnly) {
        const uint32_t state = module.GetState();
        if (state != QX_STATE_INIT && state != QX_STATE_PREOP) return S_OK;
    }
    if ((d->flags & kParamNeedsInit) && !module.IsInitialized()) return S_OK;

    HRESULT hr = S_OK;
    if (d->field) {
        void* field = d->field(module);
        // Comes before the check, so repeating the held value triggers neither validation nor
        // reconfiguration.
        if (SameValue(*d, field, data)) return S_OK;
        if ((d->flags & kParamInitStoresOnly) && module.GetState() == QX_STATE_INIT) {
            StoreValue(*d, field, data);  // checked and applied by the configuration that follows
            return S_OK;
        }
        if (d->check) {
            // The field still holds the old value here, and a failure leaves it so.
            hr = d->check(module, data);
            if (QX_FAILED(hr)) return hr;
        }
        StoreValue(*d, field, data);
        // A code of 20 is stored, fails the 1..15 check and returns before any reconfiguration.
        if ((d->flags & kParamTypeCode) && d->width == sizeof(uint16_t)) {
            uint16_t code = 0;
            std::memcpy(&code, field, sizeof code);
            hr = CheckTypeCode(code);  // the code stays stored either way
            if (QX_FAILED(hr)) return hr;
        }
    } else {
        // Accessor rows get no equality test; the writer itself decides what an unchanged value
        // means.
        hr = d->write(module, length, data);
        if (QX_FAILED(hr)) return hr;
    }
    // A failed reconfiguration is answered as is; the stored value is not rolled back.
    if ((d->flags & kParamReconfigures) && hooks.reconfigure) return hooks.reconfigure(module);
    return hr;
}

// ---------------------------------------------------------------------------
void QxCallerBlock::Drop() noexcept {
    // Lent memory is only forgotten. Clearing both members makes a second call harmless.
    if (m_owned) MemFree(m_block);
    m_block = nullptr;
    m_owned = false;
}

void QxCallerBlock::Adopt(const void* data) noexcept {
    // Frees an own block first, so data must not point into that block.
    Drop();
    m_block = const_cast<void*>(data);  // the caller's memory, used in place
}

bool QxCallerBlock::AllocateOwn(size_t bytes) noexcept {
    // Allocated before the old block is dropped, so running out of memory keeps the held one.
    void* block = MemAlloc(bytes);
    if (!block) return false;
    std::memset(block, 0, bytes);
    Drop();
    m_block = block;
    m_owned = true;
    return true;
}

HRESULT QxCallerBlock::Write(uint32_t length, const void* data, uint32_t width) noexcept {
    // BlockWriteOf passes width 0 because QxWriteParam has already compared the length with the
    // row's width.
    if (width != 0 && length != width) return QX_E_INVALIDSIZE;
    // Records hold doubles the step reads and writes in place: a misaligned
    // address would fault on aligned vector moves.
    if (reinterpret_cast<uintptr_t>(data) % kAlignment != 0) return E_INVALIDARG;
    // Null passes the alignment test, as 0 % 8 is 0, and so releases the held block; an address
    // ending in 4 was refused above.
    Adopt(data);
    return S_OK;
}

}  // namespace QxOrvantaKernelQxCom
