// One pass over the MFT judges each file alone and enters it in two ledgers, of clusters and of names, which are then
// balanced against the volume bitmap and the directories. Damage is reported where it is, not where it shows next.
#include "checker.h"

#include <algorithm>
#include <set>

#include "clusters.h"
#include "rules.h"
#include "tree.h"

namespace orvane::checker {
namespace {

bool IsMarkedDirty(const StoredFile& File) {
    return (Load<VolumeInformation>(File.Get(Type::VolumeInformation).Value).Flags & VolumeInformation::Dirty) != 0;
}

// The newer of the log's two restart pages decides. A dismount leaves no client in it, and a blank log has none.
bool HasActiveClient(const Store& Volume, const Attribute& Log) {
    std::optional<LogRestartArea> Newest;
    Bytes Page(LogRestartPage::Size);
    for (const int64_t Offset : {int64_t{0}, LogRestartPage::Size}) {
        Volume.Read(Log, Offset, Page);
        try {
            UndoUpdateSequence(Page, LogRestartPage::Signature);
            const auto Area = Load<LogRestartArea>(Page, Load<LogRestartPage>(Page).AreaOffset);
            if (!Newest || Area.CurrentLsn > Newest->CurrentLsn) Newest = Area;
        } catch (const Damage&) {
            continue;  // one page may be torn, and both are blank until the first mount
        }
    }
    return Newest && Newest->FirstActiveClient != LogRestartArea::NoClient;
}

class Inspection {
public:
    Inspection(const Store& Volume, Findings& Report, Verdict& State) : Volume(Volume), Report(Report), State(State) {}

    void Run() {
        HasBitmap = Report.Try(MftFile, [&] { LoadMftBitmap(); });
        ScanMft();
        ReportStrayExtensions();
        Clusters.Judge(Volume, Damaged.empty(), Report);
        Names.Judge(Volume, Report);
    }

private:
    void LoadMftBitmap() {
        const Attribute& Stored = Volume.Mft().Get(Type::Bitmap);
        Require(!Stored.Resident && Stored.Size % 8 == 0, "the MFT's bitmap is resident, or its size no multiple of 8");
        Bitmap = Volume.ReadAll(Stored);
    }

    void ScanMft() {
        constexpr uint64_t BatchBytes = 0x40000;
        const uint32_t RecordSize = Volume.Shape().RecordSize;
        const uint64_t Count = Volume.RecordCount();
        Bytes Batch;
        for (uint64_t First = 0; First < Count; First += Batch.size() / RecordSize) {
            Batch.resize(std::min(BatchBytes, (Count - First) * RecordSize));
            Volume.Read(Volume.MftData(), First * RecordSize, Batch);
            for (size_t Offset = 0; Offset < Batch.size(); Offset += RecordSize) {
                const uint64_t Number = First + Offset / RecordSize;
                if (Report.Try(Number, [&] { Inspect(Number, std::span(Batch).subspan(Offset, RecordSize)); }))
                    continue;
                Damaged.insert(Number);
                Names.EnterDamaged(Number);
            }
        }
        for (uint64_t Number = Count; Number < 8 * Bitmap.size(); Number++) {
            if (IsBitSet(Bitmap, Number)) Report.Add("record {}: marked in use, but beyond the end of the MFT", Number);
        }
    }

    void Inspect(uint64_t Number, std::span<uint8_t> Block) {
        // A record in a hole reads as zeros, and so may one that was set aside but never used.
        if (Load<uint32_t>(Block) == 0) return CompareBit(Number, false);
        UndoUpdateSequence(Block, BlockHeader::FileSignature);
        FileRecord Record = ParseFileRecord(Block, Number, Volume.Shape().TotalClusters);
        CompareBit(Number, Record.IsInUse());
        if (!Record.IsInUse()) return;
        if (!Record.IsBase()) {
            Require(Number >= MftSpareRecord, "a system file's record is an extension");
            Extensions.emplace(Number, NumberOf(Record.Header.BaseFileRecord));
            return;
        }

        const StoredFile File = Volume.Assemble(std::move(Record));
        if (Number == VolumeFile) State.Dirty = IsMarkedDirty(File);
        if (Number == LogFile) State.AwaitsRestart = HasActiveClient(Volume, File.Get(Type::Data));
        std::vector<FileName> FileNames = NamesOf(File);
        Listed.insert(File.Records.begin() + 1, File.Records.end());
        Clusters.Enter(File);
        Report.Try(Number, [&] { CheckFile(Volume, File, FileNames); });
        if (Number < FirstUserFile) Report.Try(Number, [&] { CheckSystemFile(Volume, File); });
        Names.Enter(File, std::move(FileNames));
    }

    void CompareBit(uint64_t Number, bool InUse) {
        Require(InUse || Number >= MftSpareRecord, "a system file's record is free");
        // The spare record is taken, and given back by a rollback, without a change of its bit.
        if (!HasBitmap || InUse == IsBitSet(Bitmap, Number) || (Number == MftSpareRecord && !InUse)) return;
        Report.Add("record {}: {}", Number, InUse ? "in use, but marked free" : "free, but marked in use");
    }

    void ReportStrayExtensions() {
        for (const auto& [Number, Base] : Extensions) {
            if (Listed.contains(Number) || Damaged.contains(Base)) continue;
            Report.Add("record {}: an extension of record {}, which does not list it", Number, Base);
        }
    }

    const Store& Volume;
    Findings& Report;
    Verdict& State;  // receives all but the findings
    Bytes Bitmap;
    bool HasBitmap = false;
    std::set<uint64_t> Damaged;
    std::map<uint64_t, uint64_t> Extensions;  // to the base record that each claims
    std::set<uint64_t> Listed;                // the extensions that attribute lists lead to
    ClusterLedger Clusters;
    NameLedger Names;
};

}  // namespace

Verdict Check(const Image& Raw) {
    Verdict Result;
    Findings Report;
    try {
        const Store Volume(Raw);
        Inspection(Volume, Report, Result).Run();
    } catch (const Damage& Fault) {
        Report.Lines.push_back(Fault.what());
    } catch (const Findings::Full&) {
        Report.Lines.push_back("too many findings: the check stops here");
    }
    Result.Findings = std::move(Report.Lines);
    return Result;
}

}  // namespace orvane::checker
