// Ordered map with counted byte-string keys (a left-leaning red-black tree),
// for the names of dependent data types. No lock: one thread at a time.
//
// Out of memory raises the library's LibraryException(kLibNoMemory); the
// server catches it and answers 0x70A, so it never leaves the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/libstring.h"

// Orders string[start .. start + length) (cut at the string's end) against
// other[0 .. otherLength): the common part by bytes, then the shorter first.
// Negative, 0 or positive; 0 for a null other text. A start beyond the
// string's end raises kLibBadIndex.
int CountedStringCompare(const QxOrvantaLibrary::SmallString& string, size_t start, size_t length, const char* other,
                         size_t otherLength);

class CStringKeyMap {
public:
    struct Node {
        Node* left;
        Node* right;
        QxOrvantaLibrary::SmallString key;
        uintptr_t value;  // 0 at insertion
        uint8_t red;      // 1 = red
    };

    // An empty map on the framework allocator; raises kLibNoMemory.
    static CStringKeyMap* Create();
    // Frees every node and key, then the map; the pointer becomes null.
    static void Destroy(CStringKeyMap*& map) noexcept;

    // The key's node; *isNew tells whether it was made now. Raises
    // kLibNoMemory when a node or its key cannot be allocated (the tree is
    // left as it was). A null key counts as empty.
    Node* Insert(const char* key, size_t length, bool* isNew = nullptr);
    // True when found; *parent is the last node visited before it.
    bool Find(const char* key, size_t length, Node** node, Node** parent = nullptr) const;
    // The node with the smallest key; null for an empty map.
    Node* First() const noexcept;
    // The node after position in key order; null after the last.
    Node* NextInOrder(const Node* position) const;

    uint64_t Count() const noexcept { return count_; }
    Node* Root() const noexcept { return root_; }

private:
    CStringKeyMap() noexcept = default;
    ~CStringKeyMap();
    Node* InsertBelow(Node* h, const char* key, size_t length, Node** found, bool* isNew);
    static void FreeTree(Node* n) noexcept;

    uint64_t count_ = 0;
    Node* root_ = nullptr;
};
