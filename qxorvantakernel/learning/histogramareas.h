// What both histogram modules share on top of the input frame: area 3, the
// cells the cyclic road hands out (u64 counts, or f64 percentages), sized at
// PREOP to SAFEOP by the host's size list, and the methods that read them.
#pragma once

#include <cstdint>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaKernelQxCom {

// What a histogram module holds and does beside its algorithm (M::m_algorithm,
// with Clear, GetResults(uint64_t*, void*, uint32_t) and CheckSize(uint32_t)):
// area 3 and the size list that sizes it, Reset, and the readers of the
// module interface. M derives from it beside the input frame, befriends it,
// and names the frame hooks it takes with using-declarations (OnPreopToSafeop,
// OnReset).
template <class M>
class HistogramAreas {
protected:
    M& Owner() noexcept { return static_cast<M&>(*this); }

    // Areas above 1: area 3; any other does not exist.
    QxAreaView HistogramArea(uint32_t area) noexcept {
        return area == 3 ? QxArrayArea(m_cells.data(), m_cells.size()) : QxAreaView{};
    }
    // Frame hook. In cyclic mode the size list holds exactly 3 entries, entry
    // 2 naming area 3 with a multiple of 8 bytes (0xA204100B, 0xA2041009);
    // area 3 becomes that many zero cells (no memory 0xA2041001).
    HRESULT OnPreopToSafeop() noexcept {
        if (!Owner().m_cyclicMode) return S_OK;
        static constexpr QxAreaSizeRule kCells[] = {QxAreaSizeRule::MultipleOf(2, 3, sizeof(uint64_t))};
        if (HRESULT hr = m_sizes.Check(3, kCells); QX_FAILED(hr)) return hr;
        uint32_t area = 0, bytes = 0;
        m_sizes.Entry(2, &area, &bytes);
        try {
            m_cells.assign(bytes / 8, 0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            return ORV_E_CHANNELMEMORY;
        }
        return S_OK;
    }
    // Frame hook, Reset: working values, the histogram and area 3 cleared.
    HRESULT OnReset() noexcept {
        Owner().ClearOutputs();
        Owner().m_algorithm.Clear();
        for (uint64_t& c : m_cells) c = 0;
        return S_OK;
    }
    // The cyclic road's buffer of cells.
    void* Cells() noexcept { return m_cells.data(); }
    uint32_t CellBytes() const noexcept { return static_cast<uint32_t>(m_cells.size() * 8); }

    // getResults: null total 0xA2043002, else the histogram's answer.
    HRESULT ReadResults(uint64_t* total, void* cells, uint32_t size) noexcept {
        return Owner().RunMethod("getResults", kRefuseWhileRegistered, [&] {
            if (!total) return ORV_E_NULLARG;
            return Owner().m_algorithm.GetResults(total, cells, size);
        });
    }
    // Call: null flag or total 0xA2043002, else `step` with the flag as a
    // byte (bool and u8 share their representation of false and true).
    template <class F>
    HRESULT RunHistogramCall(bool* updated, uint64_t* total, F&& step) noexcept {
        auto* flag = reinterpret_cast<uint8_t*>(updated);
        return Owner().RunCall("Call", flag, [&] { return updated && total ? step(flag) : ORV_E_NULLARG; });
    }

    QxAreaSizeList m_sizes;

private:
    QxOrvantaLibrary::Vector<uint64_t> m_cells;
};

}  // namespace QxOrvantaKernelQxCom
