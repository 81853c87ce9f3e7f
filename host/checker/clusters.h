// Who owns which clusters: none has two owners, and the volume bitmap marks exactly those that have one.
#pragma once

#include "findings.h"
#include "store.h"

namespace orvane::checker {

class ClusterLedger {
public:
    void Enter(const StoredFile& File);
    // Unless every file could be entered, clusters without an owner are no news and are not reported.
    void Judge(const Store& Volume, bool Complete, Findings& Report);

private:
    struct Holding {
        int64_t Lcn;
        int64_t End;
        uint64_t Owner;
    };

    void MergeOverlaps(Findings& Report);
    void CompareBitmap(const Store& Volume, bool Complete, Findings& Report) const;

    std::vector<Holding> Holdings;
};

}  // namespace orvane::checker
