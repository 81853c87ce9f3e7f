/*
 * Gathers the cluster runs of each file entered, then sorts them to find clusters claimed twice,
 * and finally walks them alongside the volume bitmap. All files must be entered before the judging
 * starts. Overlaps are merged first, because the comparison moves through holdings and gaps in one
 * forward pass and relies on their being disjoint. That order also lets the bitmap be read through
 * a small window instead of being loaded whole.
 */
#include "clusters.h"

#include <algorithm>

namespace orvane::checker {
namespace {

// Searches the volume bitmap from front to back, holding only a window of it.
class BitmapScan {
public:
    BitmapScan(const Store& Volume, const Attribute& Bitmap) : Volume(Volume), Bitmap(Bitmap) {}

    // The first bit from From on that has this value, or End.
    int64_t Find(bool Set, int64_t From, int64_t End) {
        while (From < End) {
            const uint64_t Word = WordAt(From / 64);
            // The shift drops the bits before From, so the lowest one left is the distance to go.
            // From 70, the word is number 1 and the shift 6; a lowest hit at bit 3 gives 73.
            // Without a hit the search resumes at 128.
            if (const uint64_t Hits = (Set ? Word : ~Word) >> From % 64) {
                return std::min(End, From + std::countr_zero(Hits));
            }
            From = (From / 64 + 1) * 64;
        }
        return End;
    }

private:
    static constexpr int64_t WindowWords = 0x8000;

    uint64_t WordAt(int64_t Index) {
        if (Index < First || Index >= First + std::ssize(Window)) {
            First = Index;
            const int64_t Length = std::min(8 * WindowWords, Bitmap.Size - 8 * First);
            // Zeros fill the last word when the bitmap's size is no multiple of 8.
            Window.assign(RoundUp(Length, 8) / 8, 0);
            Volume.Read(Bitmap, 8 * First, {reinterpret_cast<uint8_t*>(Window.data()), static_cast<size_t>(Length)});
        }
        return Window[Index - First];
    }

    const Store& Volume;
    const Attribute& Bitmap;
    std::vector<uint64_t> Window;
    int64_t First = 0;
};

}  // namespace

void ClusterLedger::Enter(const StoredFile& File) {
    for (const Attribute& Each : File.Attributes) {
        for (const Run& Held : Each.Runs) {
            // End is exclusive. Holes occupy no clusters, so they have no owner to record.
            if (!Held.IsHole()) Holdings.push_back({Held.Lcn, Held.Lcn + Held.Count, File.Number()});
        }
    }
}

void ClusterLedger::Judge(const Store& Volume, bool Complete, Findings& Report) {
    MergeOverlaps(Report);
    Report.Try(BitmapFile, [&] { CompareBitmap(Volume, Complete, Report); });
}

// Leaves the holdings sorted and disjoint; some may become empty.
void ClusterLedger::MergeOverlaps(Findings& Report) {
    std::ranges::stable_sort(Holdings, {}, &Holding::Lcn);
    Holding Furthest{};
    for (Holding& Next : Holdings) {
        if (Next.Lcn < Furthest.End) {
            Report.Add("clusters {} to {} are owned twice: by record {} and by record {}", Next.Lcn,
                       std::min(Next.End, Furthest.End) - 1, Furthest.Owner, Next.Owner);
            // Only the part not yet claimed is kept. After 10 to 20, a holding of 15 to 30 becomes
            // 20 to 30, and one of 12 to 15 becomes the empty 20 to 20, ends being exclusive.
            Next.Lcn = Furthest.End;
            Next.End = std::max(Next.End, Furthest.End);
        }
        if (Next.End > Furthest.End) Furthest = Next;
    }
}

void ClusterLedger::CompareBitmap(const Store& Volume, bool Complete, Findings& Report) const {
    const int64_t Total = Volume.Shape().TotalClusters;
    const StoredFile File = Volume.ReadFile(BitmapFile);
    const Attribute& Bitmap = File.Get(Type::Data);
    Require(!Bitmap.Resident && Bitmap.Size >= RoundUp(Total, 8) / 8, "the volume bitmap does not cover the volume");
    BitmapScan Scan(Volume, Bitmap);

    const auto ForEachStretch = [&](bool Set, int64_t From, int64_t End, auto Visit) {
        // Find returns End when nothing is left, so an empty holding or gap is never visited.
        while ((From = Scan.Find(Set, From, End)) < End) {
            const int64_t Stop = Scan.Find(!Set, From, End);
            Visit(From, Stop - 1);
            From = Stop;
        }
    };
    const auto ExpectFree = [&](int64_t From, int64_t End) {
        if (!Complete) return;
        ForEachStretch(true, From, End, [&](int64_t First, int64_t Last) {
            Report.Add("clusters {} to {} are marked in use, but have no owner", First, Last);
        });
    };
    int64_t Position = 0;
    for (const Holding& Held : Holdings) {
        ExpectFree(Position, Held.Lcn);
        ForEachStretch(false, Held.Lcn, Held.End, [&](int64_t First, int64_t Last) {
            Report.Add("clusters {} to {} of record {} are marked free", First, Last, Held.Owner);
        });
        Position = Held.End;
    }
    // The stretch after the last holding, or the whole volume if there are none; bits past Total
    // are not judged.
    ExpectFree(Position, Total);
}

}  // namespace orvane::checker
