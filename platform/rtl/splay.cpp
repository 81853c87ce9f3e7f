// Splay trees, and the generic table that is built on them. Every walk is a loop: callers hang nodes without splaying,
// so a tree may be as deep as it has nodes.
#include <cstring>

#include "platform/rtl.h"

namespace {

bool IsLeftChild(const RTL_SPLAY_LINKS* Links) { return Links->Parent->LeftChild == Links; }

// Puts Replacement, which may be null, where Links hangs.
void TakePlace(RTL_SPLAY_LINKS* Links, RTL_SPLAY_LINKS* Replacement) {
    const bool Root = RtlIsRoot(Links);
    if (!Root) (IsLeftChild(Links) ? Links->Parent->LeftChild : Links->Parent->RightChild) = Replacement;
    if (Replacement != nullptr) Replacement->Parent = Root ? Replacement : Links->Parent;
}

// Lifts a node above its parent.
void Rotate(RTL_SPLAY_LINKS* Links) {
    RTL_SPLAY_LINKS* const Parent = Links->Parent;
    const bool Left = IsLeftChild(Links);
    RTL_SPLAY_LINKS*& Inner = Left ? Links->RightChild : Links->LeftChild;

    TakePlace(Parent, Links);
    (Left ? Parent->LeftChild : Parent->RightChild) = Inner;
    if (Inner != nullptr) Inner->Parent = Parent;
    Inner = Parent;
    Parent->Parent = Links;
}

RTL_SPLAY_LINKS* Leftmost(RTL_SPLAY_LINKS* Links) {
    while (Links != nullptr && Links->LeftChild != nullptr) Links = Links->LeftChild;
    return Links;
}

// A table's element follows its links in one allocation.
void* ElementOf(RTL_SPLAY_LINKS* Links) { return Links + 1; }

struct SEARCH_RESULT {
    RTL_SPLAY_LINKS* Node;  // the match, else the would-be parent; null in an empty table
    RTL_GENERIC_COMPARE_RESULTS Order;
};

SEARCH_RESULT Search(RTL_GENERIC_TABLE* Table, const void* Element) {
    SEARCH_RESULT Result{nullptr, GenericLessThan};
    RTL_SPLAY_LINKS* Next = Table->TableRoot;
    while (Next != nullptr && Result.Order != GenericEqual) {
        Result = {Next, Table->CompareRoutine(Table, Element, ElementOf(Next))};
        Next = Result.Order == GenericLessThan ? Next->LeftChild : Next->RightChild;
    }
    return Result;
}

}  // namespace

RTL_SPLAY_LINKS* RtlSplay(RTL_SPLAY_LINKS* Links) {
    while (!RtlIsRoot(Links)) {
        RTL_SPLAY_LINKS* const Parent = Links->Parent;
        if (!RtlIsRoot(Parent)) Rotate(IsLeftChild(Links) == IsLeftChild(Parent) ? Parent : Links);
        Rotate(Links);
    }
    return Links;
}

RTL_SPLAY_LINKS* RtlDelete(RTL_SPLAY_LINKS* Links) {
    RtlSplay(Links);
    RTL_SPLAY_LINKS* const Left = Links->LeftChild;
    RTL_SPLAY_LINKS* const Right = Links->RightChild;
    if (Right == nullptr) {
        TakePlace(Links, Left);
        return Left;
    }

    // The least node on the right has no left child once it is that side's root.
    TakePlace(Links, Right);
    RTL_SPLAY_LINKS* const Root = RtlSplay(Leftmost(Right));
    if (Left != nullptr) RtlInsertAsLeftChild(Root, Left);
    return Root;
}

RTL_SPLAY_LINKS* RtlRealSuccessor(RTL_SPLAY_LINKS* Links) {
    if (Links->RightChild != nullptr) return Leftmost(Links->RightChild);
    while (!RtlIsRoot(Links) && !IsLeftChild(Links)) Links = Links->Parent;
    return RtlIsRoot(Links) ? nullptr : Links->Parent;
}

void* RtlInsertElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element, uint32_t ElementSize,
                                   bool* NewElement) {
    if (NewElement != nullptr) *NewElement = false;
    const auto [Found, Order] = Search(Table, Element);
    RTL_SPLAY_LINKS* Node = Found;

    if (Order != GenericEqual) {
        Node = static_cast<RTL_SPLAY_LINKS*>(Table->AllocateRoutine(Table, sizeof(RTL_SPLAY_LINKS) + ElementSize));
        if (Node == nullptr) return nullptr;
        RtlInitializeSplayLinks(Node);
        std::memcpy(ElementOf(Node), Element, ElementSize);
        if (Found != nullptr) (Order == GenericLessThan ? RtlInsertAsLeftChild : RtlInsertAsRightChild)(Found, Node);
        if (NewElement != nullptr) *NewElement = true;
    }
    Table->TableRoot = RtlSplay(Node);
    return ElementOf(Node);
}

void* RtlLookupElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element) {
    const auto [Node, Order] = Search(Table, Element);
    // A miss splays too, or a long path could be walked again and again.
    if (Node != nullptr) Table->TableRoot = RtlSplay(Node);
    return Order == GenericEqual ? ElementOf(Node) : nullptr;
}

bool RtlDeleteElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element) {
    if (RtlLookupElementGenericTable(Table, Element) == nullptr) return false;
    RTL_SPLAY_LINKS* const Node = Table->TableRoot;
    Table->TableRoot = RtlDelete(Node);
    Table->FreeRoutine(Table, Node);
    return true;
}

void* RtlEnumerateGenericTableWithoutSplaying(RTL_GENERIC_TABLE* Table, void** RestartKey) {
    auto* const Last = static_cast<RTL_SPLAY_LINKS*>(*RestartKey);
    RTL_SPLAY_LINKS* const Next = Last != nullptr ? RtlRealSuccessor(Last) : Leftmost(Table->TableRoot);
    if (Next == nullptr) return nullptr;
    *RestartKey = Next;
    return ElementOf(Next);
}
