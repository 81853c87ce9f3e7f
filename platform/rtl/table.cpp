// The generic table: a height-balanced binary tree whose nodes carry their elements. A node keeps its place in memory
// from insertion to deletion, and only the links of nodes change, so an element never moves and an enumeration can
// go on from the node it last returned. Every walk is a loop.
#include <cstring>

#include "platform/rtl.h"

namespace {

using LINKS = RTL_BALANCED_LINKS;

// A table's element follows its links in one allocation.
void* ElementOf(LINKS* Links) { return Links + 1; }

LINKS* Leftmost(LINKS* Links) {
    while (Links != nullptr && Links->LeftChild != nullptr) Links = Links->LeftChild;
    return Links;
}

// Hangs Replacement, which may be null, where Old hung below Parent.
void ReplaceChild(RTL_GENERIC_TABLE* Table, LINKS* Parent, LINKS* Old, LINKS* Replacement) {
    if (Parent == nullptr) {
        Table->TableRoot = Replacement;
    } else if (Parent->LeftChild == Old) {
        Parent->LeftChild = Replacement;
    } else {
        Parent->RightChild = Replacement;
    }
    if (Replacement != nullptr) Replacement->Parent = Parent;
}

// Lifts a child of Links above it, the right one for a left rotation, and returns that child. The balances are worked
// out for a left rotation; a right one is its mirror image, with every balance negated.
LINKS* Rotate(RTL_GENERIC_TABLE* Table, LINKS* Links, bool Left) {
    LINKS*& Rising = Left ? Links->RightChild : Links->LeftChild;
    LINKS* const Child = Rising;
    LINKS*& Inner = Left ? Child->LeftChild : Child->RightChild;
    ReplaceChild(Table, Links->Parent, Links, Child);
    Rising = Inner;
    if (Rising != nullptr) Rising->Parent = Links;
    Inner = Links;
    Links->Parent = Child;

    const int Sign = Left ? 1 : -1;
    const int Lowered = Sign * Links->Balance - 1 - Max(Sign * Child->Balance, 0);
    const int Lifted = Sign * Child->Balance - 1 + Min(Lowered, 0);
    Links->Balance = static_cast<int8_t>(Sign * Lowered);
    Child->Balance = static_cast<int8_t>(Sign * Lifted);
    return Child;
}

// For a node whose balance has reached 2 or -2. Returns the root of its subtree afterwards.
LINKS* Rebalance(RTL_GENERIC_TABLE* Table, LINKS* Links) {
    const bool Left = Links->Balance > 0;
    LINKS* const Heavy = Left ? Links->RightChild : Links->LeftChild;
    if (Left ? Heavy->Balance < 0 : Heavy->Balance > 0) Rotate(Table, Heavy, !Left);
    return Rotate(Table, Links, Left);
}

// After Child's subtree grew by one level.
void RebalanceAfterGrowth(RTL_GENERIC_TABLE* Table, LINKS* Child) {
    for (LINKS* Parent = Child->Parent; Parent != nullptr; Child = Parent, Parent = Parent->Parent) {
        Parent->Balance = static_cast<int8_t>(Parent->Balance + (Parent->RightChild == Child ? 1 : -1));
        if (Parent->Balance == 0) return;
        if (Parent->Balance == 2 || Parent->Balance == -2) {
            Rebalance(Table, Parent);
            return;
        }
    }
}

// After one side of Parent lost a level.
void RebalanceAfterShrinking(RTL_GENERIC_TABLE* Table, LINKS* Parent, bool LeftSide) {
    while (Parent != nullptr) {
        Parent->Balance = static_cast<int8_t>(Parent->Balance + (LeftSide ? 1 : -1));
        if (Parent->Balance == 1 || Parent->Balance == -1) return;
        LINKS* Subtree = Parent;
        if (Parent->Balance != 0) {
            Subtree = Rebalance(Table, Parent);
            if (Subtree->Balance != 0) return;
        }
        Parent = Subtree->Parent;
        LeftSide = Parent != nullptr && Parent->LeftChild == Subtree;
    }
}

// Trades the places of a node and of its successor, which is the least node on its right and so has no left child.
void SwapWithSuccessor(RTL_GENERIC_TABLE* Table, LINKS* Links, LINKS* Successor) {
    LINKS* const Parent = Links->Parent;
    LINKS* const Left = Links->LeftChild;
    LINKS* const Right = Links->RightChild;
    LINKS* const SuccessorParent = Successor->Parent;
    LINKS* const SuccessorRight = Successor->RightChild;
    std::swap(Links->Balance, Successor->Balance);

    ReplaceChild(Table, Parent, Links, Successor);
    Successor->LeftChild = Left;
    Left->Parent = Successor;
    if (Right == Successor) {
        Successor->RightChild = Links;
        Links->Parent = Successor;
    } else {
        Successor->RightChild = Right;
        Right->Parent = Successor;
        SuccessorParent->LeftChild = Links;
        Links->Parent = SuccessorParent;
    }
    Links->LeftChild = nullptr;
    Links->RightChild = SuccessorRight;
    if (SuccessorRight != nullptr) SuccessorRight->Parent = Links;
}

void Unlink(RTL_GENERIC_TABLE* Table, LINKS* Links) {
    if (Links->LeftChild != nullptr && Links->RightChild != nullptr)
        SwapWithSuccessor(Table, Links, Leftmost(Links->RightChild));
    LINKS* const Parent = Links->Parent;
    const bool LeftSide = Parent != nullptr && Parent->LeftChild == Links;
    ReplaceChild(Table, Parent, Links, Links->LeftChild != nullptr ? Links->LeftChild : Links->RightChild);
    RebalanceAfterShrinking(Table, Parent, LeftSide);
}

LINKS* Successor(LINKS* Links) {
    if (Links->RightChild != nullptr) return Leftmost(Links->RightChild);
    while (Links->Parent != nullptr && Links->Parent->RightChild == Links) Links = Links->Parent;
    return Links->Parent;
}

struct SEARCH_RESULT {
    LINKS* Node;  // the match, else the would-be parent; null in an empty table
    RTL_GENERIC_COMPARE_RESULTS Order;
};

SEARCH_RESULT Search(RTL_GENERIC_TABLE* Table, const void* Element) {
    SEARCH_RESULT Result{nullptr, GenericLessThan};
    LINKS* Next = Table->TableRoot;
    while (Next != nullptr && Result.Order != GenericEqual) {
        Result = {Next, Table->CompareRoutine(Table, Element, ElementOf(Next))};
        Next = Result.Order == GenericLessThan ? Next->LeftChild : Next->RightChild;
    }
    return Result;
}

}  // namespace

void* RtlInsertElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element, uint32_t ElementSize,
                                   bool* NewElement) {
    if (NewElement != nullptr) *NewElement = false;
    const auto [Found, Order] = Search(Table, Element);
    if (Order == GenericEqual) return ElementOf(Found);

    auto* const Node = static_cast<LINKS*>(Table->AllocateRoutine(Table, sizeof(LINKS) + ElementSize));
    if (Node == nullptr) return nullptr;
    *Node = {Found, nullptr, nullptr, 0};
    std::memcpy(ElementOf(Node), Element, ElementSize);
    if (Found == nullptr) {
        Table->TableRoot = Node;
    } else {
        (Order == GenericLessThan ? Found->LeftChild : Found->RightChild) = Node;
        RebalanceAfterGrowth(Table, Node);
    }
    if (NewElement != nullptr) *NewElement = true;
    return ElementOf(Node);
}

void* RtlLookupElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element) {
    const auto [Node, Order] = Search(Table, Element);
    return Order == GenericEqual ? ElementOf(Node) : nullptr;
}

bool RtlDeleteElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element) {
    const auto [Node, Order] = Search(Table, Element);
    if (Order != GenericEqual) return false;
    Unlink(Table, Node);
    Table->FreeRoutine(Table, Node);
    return true;
}

void* RtlEnumerateGenericTableWithoutSplaying(RTL_GENERIC_TABLE* Table, void** RestartKey) {
    auto* const Last = static_cast<LINKS*>(*RestartKey);
    LINKS* const Next = Last != nullptr ? Successor(Last) : Leftmost(Table->TableRoot);
    if (Next == nullptr) return nullptr;
    *RestartKey = Next;
    return ElementOf(Next);
}
