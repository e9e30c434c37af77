// Intrusive, doubly linked rings of registration entries that the registering
// modules own. A list holds one reference on every listed interface and keeps
// its entries in ascending sort-key order (equal keys in order of adding).
//
// The lists take no lock: their users serialise every change and walk.
#pragma once

#include "framework/qxhost.h"

// The entry is the caller entry a module hands to AddModule; this library's
// lists give its fields their meaning.
template <class I, class K>
using SIftEntrySorted = CallerEntry;

template <class E, class I>
class CItfList {
public:
    CItfList() noexcept = default;
    CItfList(const CItfList&) = delete;
    CItfList& operator=(const CItfList&) = delete;

    // Appends at the end; the sort key is not used.
    virtual HRESULT Add(E* entry, I* itf) noexcept {
        if (entry->owner) return E_FAIL;
        return Link(entry, itf, m_anchor.prev);
    }

    virtual HRESULT Remove(E* entry) noexcept {
        if (!entry || entry->owner != &m_anchor) return E_FAIL;
        Unlink(entry);
        return S_OK;
    }

    virtual HRESULT RemoveHead(E** out) noexcept {
        E* first = m_anchor.next == &m_anchor ? nullptr : static_cast<E*>(m_anchor.next);
        if (out) *out = first;
        if (!first) return E_FAIL;
        Unlink(first);
        return S_OK;
    }

    // A null position starts the walk; false and null at the end. An entry
    // removed while the walk stands on it does not end the walk: the walk
    // goes on with the entry that followed it.
    virtual bool GetNext(E** pos) noexcept { return Walk(pos, true); }
    virtual bool GetPrev(E** pos) noexcept { return Walk(pos, false); }

    virtual bool Contains(const E* entry) const noexcept { return entry && entry->owner == &m_anchor; }
    virtual int32_t GetCount() const noexcept { return m_count; }

protected:
    ~CItfList() = default;

    // Links an entry whose key and context are already set, behind `after`
    // (a linked entry or the anchor).
    HRESULT Link(E* entry, I* itf, void* after) noexcept {
        entry->itf = itf;
        if (!itf) return E_NOINTERFACE;
        void* before = NextOf(after);
        entry->prev = after;
        entry->next = before;
        SetNext(after, entry);
        SetPrev(before, entry);
        entry->owner = &m_anchor;
        itf->AddRef();
        ++m_count;
        return S_OK;
    }

    // Entries are packed to 4 bytes, so their links are read and written by
    // value, never through references.
    void* Anchor() noexcept { return &m_anchor; }
    void* NextOf(void* node) noexcept { return node == &m_anchor ? m_anchor.next : static_cast<E*>(node)->next; }
    void* PrevOf(void* node) noexcept { return node == &m_anchor ? m_anchor.prev : static_cast<E*>(node)->prev; }
    void SetNext(void* node, void* to) noexcept {
        if (node == &m_anchor)
            m_anchor.next = to;
        else
            static_cast<E*>(node)->next = to;
    }
    void SetPrev(void* node, void* to) noexcept {
        if (node == &m_anchor)
            m_anchor.prev = to;
        else
            static_cast<E*>(node)->prev = to;
    }

private:
    struct SAnchor {
        void* next;
        void* prev;
    };

    void Unlink(E* entry) noexcept {
        // Keep an interrupted walk on its road.
        if (m_walkAt) {
            if (entry == m_walkAt && !m_walkAtGone) {
                m_walkAtGone = true;
                m_goneNext = entry->next;
                m_gonePrev = entry->prev;
            } else if (m_walkAtGone) {
                if (entry == m_goneNext) m_goneNext = entry->next;
                if (entry == m_gonePrev) m_gonePrev = entry->prev;
            }
        }
        SetNext(entry->prev, entry->next);
        SetPrev(entry->next, entry->prev);
        entry->next = entry->prev = nullptr;
        entry->owner = nullptr;
        I* itf = static_cast<I*>(entry->itf);
        entry->itf = nullptr;
        --m_count;
        if (itf) itf->Release();
    }

    bool Walk(E** pos, bool forward) noexcept {
        if (!pos) return false;
        E* at = *pos;
        void* node;
        if (!at) {
            node = forward ? m_anchor.next : m_anchor.prev;
        } else if (at == m_walkAt && m_walkAtGone) {
            node = forward ? m_goneNext : m_gonePrev;
        } else if (at->owner == &m_anchor) {
            node = forward ? at->next : at->prev;
        } else {
            node = &m_anchor;  // a position that is not in this list ends the walk
        }
        m_walkAtGone = false;
        if (node == &m_anchor) {
            m_walkAt = nullptr;
            *pos = nullptr;
            return false;
        }
        m_walkAt = static_cast<E*>(node);
        *pos = m_walkAt;
        return true;
    }

    SAnchor m_anchor{&m_anchor, &m_anchor};
    int32_t m_count = 0;
    // The entry the last walk step handed out, and where the walk goes on
    // when that entry has been removed since.
    E* m_walkAt = nullptr;
    bool m_walkAtGone = false;
    void* m_goneNext = nullptr;
    void* m_gonePrev = nullptr;
};

template <class E, class I, class C>
class CItfListData : public CItfList<E, I> {
public:
    using CItfList<E, I>::Add;

    // As the plain Add, and keeps a non-zero context.
    virtual HRESULT Add(E* entry, I* itf, C context) noexcept {
        if (entry->owner) return E_FAIL;
        if (context) entry->context = context;
        return this->Link(entry, itf, this->PrevOf(this->Anchor()));
    }

protected:
    ~CItfListData() = default;
};

template <class E, class I, class C, uint32_t DefaultKey>
class CItfListSorted : public CItfListData<E, I, C> {
public:
    using CItfListData<E, I, C>::Add;

    // Sorted insertion behind every entry with a key not above the new one.
    // Key 0 keeps the entry's key, or gives it the default when it has none.
    virtual HRESULT Add(E* entry, I* itf, C context, uint32_t key) noexcept {
        if (entry->owner) return E_FAIL;
        if (key)
            entry->sortKey = key;
        else if (entry->sortKey == 0)
            entry->sortKey = DefaultKey;
        if (context) entry->context = context;
        void* after = this->PrevOf(this->Anchor());
        while (after != this->Anchor() && static_cast<E*>(after)->sortKey > entry->sortKey)
            after = this->PrevOf(after);
        return this->Link(entry, itf, after);
    }

    ~CItfListSorted() = default;
};

template <class I>
using CTesselItfList = CItfListSorted<SIftEntrySorted<I, uint32_t>, I, QxCallerContext, 100>;
