// Splay trees. Every walk is a loop: callers hang nodes without splaying, so a tree may be as deep as it has nodes.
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
