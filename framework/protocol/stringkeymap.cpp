/*
 * Keeps byte-string keys in a balanced search tree whose nodes come from MemAlloc. Insert descends
 * recursively, hangs a red node at the empty link and repairs colours and shape on the way back
 * up; Find takes the same turns without changing anything. Both, like the step to the next key,
 * rest on one comparison, so changing the key of a linked node would break the order. First
 * followed by repeated NextInOrder visits the keys in ascending order.
 */
#include "framework/protocol/stringkeymap.h"

#include <cstring>
#include <new>

using QxOrvantaLibrary::SmallString;

namespace {

bool IsRed(const CStringKeyMap::Node* n) noexcept { return n && n->red; }

// The child takes the node's colour, the node becomes red.
CStringKeyMap::Node* RotateLeft(CStringKeyMap::Node* h) noexcept {
    CStringKeyMap::Node* x = h->right;
    h->right = x->left;
    x->left = h;
    x->red = h->red;
    h->red = 1;
    return x;
}

CStringKeyMap::Node* RotateRight(CStringKeyMap::Node* h) noexcept {
    CStringKeyMap::Node* x = h->left;
    h->left = x->right;
    x->right = h;
    x->red = h->red;
    h->red = 1;
    return x;
}

void FlipColours(CStringKeyMap::Node* h) noexcept {
    h->red = !h->red;
    h->left->red = !h->left->red;
    h->right->red = !h->right->red;
}

// The key of a node against a counted key.
int CompareNode(const CStringKeyMap::Node* n, const char* key, size_t length) {
    return CountedStringCompare(n->key, 0, n->key.size(), key, length);
}

}  // namespace

int CountedStringCompare(const SmallString& string, size_t start, size_t length, const char* other,
                         size_t otherLength) {
    if (start > string.size()) QxOrvantaLibrary::RaiseBadIndex();
    if (!other) return 0;
    // Cutting by subtraction avoids the overflow that start + length could meet when length is
    // huge. "ab" against "abc" shares 2 bytes, memcmp gives 0, and 2 < 3 returns -1.
    const size_t rest = string.size() - start;
    const size_t own = length < rest ? length : rest;
    const size_t common = own < otherLength ? own : otherLength;
    if (common) {
        const int c = std::memcmp(string.c_str() + start, other, common);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return own < otherLength ? -1 : own > otherLength ? 1 : 0;
}

CStringKeyMap* CStringKeyMap::Create() {
    void* block = MemAlloc(sizeof(CStringKeyMap));
    if (!block) QxOrvantaLibrary::RaiseNoMemory();
    return new (block) CStringKeyMap();
}

void CStringKeyMap::Destroy(CStringKeyMap*& map) noexcept {
    if (!map) return;
    map->~CStringKeyMap();
    MemFree(map);
    map = nullptr;
}

CStringKeyMap::~CStringKeyMap() { FreeTree(root_); }

void CStringKeyMap::FreeTree(Node* n) noexcept {
    // Iterative, so a degenerate tree cannot exhaust the stack: rotate the
    // left subtree up until the node has none, then free it.
    while (n) {
        if (Node* l = n->left) {
            n->left = l->right;
            l->right = n;
            n = l;
            continue;
        }
        Node* next = n->right;
        n->~Node();
        MemFree(n);
        n = next;
    }
}

CStringKeyMap::Node* CStringKeyMap::Insert(const char* key, size_t length, bool* isNew) {
    if (!key) length = 0;
    // CountedStringCompare answers 0 for a null text, so a null key would match the first node
    // visited; an empty string compares normally.
    if (!key) key = "";
    Node* found = nullptr;
    bool made = false;
    root_ = InsertBelow(root_, key, length, &found, &made);
    root_->red = 0;
    if (made) ++count_;
    if (isNew) *isNew = made;
    return found;
}

CStringKeyMap::Node* CStringKeyMap::InsertBelow(Node* h, const char* key, size_t length, Node** found,
                                                bool* isNew) {
    if (!h) {
        void* block = MemAlloc(sizeof(Node));
        if (!block) QxOrvantaLibrary::RaiseNoMemory();
        // A new node is red, so it adds no black node to its path. Parents store the link only
        // after the recursion returns.
        Node* n = new (block) Node{nullptr, nullptr, {}, 0, 1};
        try {
            n->key.assign(key, length);
        } catch (...) {
            n->~Node();
            MemFree(n);
            throw;
        }
        *found = n;
        *isNew = true;
        return n;
    }
    const int c = CompareNode(h, key, length);
    if (c == 0) {
        *found = h;
        return h;
    }
    if (c > 0)
        h->left = InsertBelow(h->left, key, length, found, isNew);
    else
        h->right = InsertBelow(h->right, key, length, found, isNew);
    // The repairs run in this order because one can set up the next. Inserting A, B, C: B lands
    // right of A and is rotated up with A red on its left; C then makes both children red, and the
    // flip turns them black and B red until Insert blackens the root.
    if (IsRed(h->right) && !IsRed(h->left)) h = RotateLeft(h);
    if (IsRed(h->left) && IsRed(h->left->left)) h = RotateRight(h);
    if (IsRed(h->left) && IsRed(h->right)) FlipColours(h);
    return h;
}

bool CStringKeyMap::Find(const char* key, size_t length, Node** node, Node** parent) const {
    if (!key) length = 0;
    if (!key) key = "";
    Node* last = nullptr;
    for (Node* n = root_; n;) {
        const int c = CompareNode(n, key, length);
        if (c == 0) {
            if (node) *node = n;
            if (parent) *parent = last;
            return true;
        }
        last = n;
        n = c > 0 ? n->left : n->right;
    }
    if (node) *node = nullptr;
    // The node a missing key would hang from; null when the map is empty.
    if (parent) *parent = last;
    return false;
}

CStringKeyMap::Node* CStringKeyMap::First() const noexcept {
    Node* n = root_;
    while (n && n->left) n = n->left;
    return n;
}

CStringKeyMap::Node* CStringKeyMap::NextInOrder(const Node* position) const {
    if (!position) return nullptr;
    if (Node* n = position->right) {
        while (n->left) n = n->left;
        return n;
    }
    // Nodes hold no parent link, so the search restarts at the root and remembers the last node
    // where it turned left: the smallest key above the position.
    Node* successor = nullptr;
    for (Node* n = root_; n;) {
        const int c = CompareNode(n, position->key.c_str(), position->key.size());
        if (c == 0) break;
        if (c > 0) {
            successor = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return successor;
}
