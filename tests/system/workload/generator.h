// Makes operations that suit a model's state. They depend on the seed and that state alone.
#pragma once

#include <random>

#include "system/workload/model.h"

namespace orvane {

// How often each kind comes up in a workload that has all of them.
std::map<Kind, uint32_t> UsualWeights();

// The character of a workload.
struct Mix {
    std::map<Kind, uint32_t> Weights = UsualWeights();
    uint32_t SectorSize = 512;        // non-cached transfers are aligned to it
    size_t Files = 100;               // with more than these, deletions take the place of creations
    int64_t LargestStream = 600'000;  // most are far smaller
    uint32_t LargestEa = 30'000;      // likewise
    uint32_t StrayPercent = 8;        // operations aimed with no regard to whether they can succeed
    uint32_t LongNamePercent = 25;    // names of up to 255 characters, which split an index soon
};

class Generator {
public:
    explicit Generator(uint64_t Seed, Mix Character = {}) : Random(Seed), Character(std::move(Character)) {}

    // Where the operation would disturb a held file, these give Kind::Release in its place.
    Operation Next(const Model& State);
    // Without strays this mostly succeeds, given a file to work on; try it on a copy of the model to be sure.
    Operation Make(Kind Which, const Model& State);

    // From 0 to Limit - 1.
    uint64_t Below(uint64_t Limit) { return Random() % Limit; }
    bool Chance(uint32_t Percent) { return Below(100) < Percent; }

private:
    enum class Wanted { Anything, File, Directory };

    template <class Range>
    const auto& OneOf(const Range& Choices) {
        return *std::next(std::begin(Choices), Below(std::size(Choices)));
    }
    int64_t Scaled(int64_t Largest);
    int64_t Position(const Model& State, int64_t Size);
    std::u16string NewName();
    std::u16string Recased(std::u16string Name);
    std::u16string ExistingPath(const Model& State, Wanted What);
    std::u16string NewPath(const Model& State);
    EaSet SomeEas(uint32_t Largest);
    Accounts SomeGrants();
    uint32_t SomeAttributes();

    void Aim(Operation& Step, const Model& State, Wanted What);
    void AimAtStream(Operation& Step, const Model& State, Wanted What = Wanted::File);
    void FillCreate(Operation& Step, const Model& State);
    void FillTransfer(Operation& Step, const Model& State);
    void FillExtent(Operation& Step, const Model& State);
    void FillNaming(Operation& Step, const Model& State);

    std::mt19937_64 Random;
    Mix Character;
    Model::FileId Recent = Model::RootId;  // faults hide in sequences on one file, so the last one is favoured
    std::u16string Vacated;                // a path that was deleted or renamed away
};

}  // namespace orvane
