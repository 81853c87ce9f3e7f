/*
 * Turns operations and outcomes into text, and supplies the bytes that a write carries. Describe
 * puts a step on one line, and Disagreement compares the expected outcome with the actual one,
 * status before answer. Nothing here keeps state, so the same step gives the same line.
 */
#include "system/workload/operation.h"

#include <fmt/core.h>

#include <algorithm>

#include "support/rig.h"

namespace orvane {

std::string Operation::Data() const {
    // The bytes follow from Texture, Length and Seed, so a step need not store them and whoever
    // carries it out can make them again. Zeros ignore the seed.
    if (Texture == Texture::Zeros) return std::string(Length, '\0');
    return Texture == Texture::Text ? Compressible(Length, Seed) : Noise(Length, Seed);
}

std::string_view NameOf(Kind Which) {
    static constexpr std::string_view Names[] = {
        "create",  "make-directory", "write",      "set-size",       "set-allocation", "rename",
        "link",    "delete",         "set-eas",    "set-descriptor", "set-attributes", "set-compression",
        "move",    "read",           "list",       "inspect",        "flush",          "hold",
        "release", "flush-volume",   "lazy-write", "empty-cache",    "tick",           "remount"};
    // This catches a missing name but not a misplaced one: the table must follow the order of
    // Kind, whose value is the index.
    static_assert(std::size(Names) == KindCount);
    return Names[static_cast<size_t>(Which)];
}

std::string Describe(const Operation& Step) {
    static constexpr std::string_view Dispositions[] = {"supersede", "open",      "create",
                                                        "open-if",   "overwrite", "overwrite-if"};
    static constexpr std::string_view Ways[] = {"cached", "non-cached", "mapped", "write-through"};
    static constexpr std::string_view Textures[] = {"noise", "text", "zeros"};

    std::string Line(NameOf(Step.Kind));
    if (!Step.Path.empty()) Line += fmt::format(" \"{}\"", ToUtf8(Step.FullName()));
    if (!Step.Target.empty()) Line += fmt::format(" \"{}\"", ToUtf8(Step.Target));
    // The value of the disposition is the index, from FILE_SUPERSEDE (0) to FILE_OVERWRITE_IF (5).
    if (Step.Kind == Kind::Create || Step.Kind == Kind::MakeDirectory)
        Line += fmt::format(" {}", Dispositions[Step.Disposition]);
    if (Step.Kind == Kind::Read || Step.Kind == Kind::Write)
        Line += fmt::format(" {}", Ways[static_cast<size_t>(Step.Way)]);
    if (Step.Kind == Kind::Write) Line += fmt::format(" {}", Textures[static_cast<size_t>(Step.Texture)]);
    // From here on, fields that are zero or empty are left out, so a line without an offset means
    // offset 0.
    if (Step.Offset != 0) Line += fmt::format(" offset={}", Step.Offset);
    if (Step.Length != 0) Line += fmt::format(" length={}", Step.Length);
    if (Step.Attributes != 0) Line += fmt::format(" attributes={:#x}", Step.Attributes);
    for (const auto& [Name, Value] : Step.Eas) Line += fmt::format(" {}[{}]", Name, Value.size());
    if (!Step.Grants.empty()) Line += fmt::format(" grants={}", Step.Grants.size());
    return Step.Flag ? Line + " flag" : Line;
}

std::string Disagreement(const Operation& Step, const Outcome& Expected, const Outcome& Actual) {
    // Clusters that the bitmap shows as free may still be waiting for a checkpoint, and the model has no clusters.
    if (Step.Kind == Kind::Move && Expected.Status == STATUS_SUCCESS && Actual.Status == STATUS_ALREADY_COMMITTED)
        return {};
    if (Actual.Status != Expected.Status)
        return fmt::format("gave {}, not {}", StatusName(Actual.Status), StatusName(Expected.Status));
    if (Actual.Answer == Expected.Answer) return {};
    if (Step.Kind != Kind::Read) return fmt::format("answered\n{}\nnot\n{}", Actual.Answer, Expected.Answer);
    // mismatch stops at the end of the shorter answer, so a short read that is otherwise right is
    // reported at its end: 100 bytes for 300 from offset 4096 differ from 4196 on.
    return fmt::format(
        "read {} bytes for {}, which differ from {} on", Actual.Answer.size(), Expected.Answer.size(),
        Step.Offset + (std::ranges::mismatch(Actual.Answer, Expected.Answer).in1 - Actual.Answer.begin()));
}

}  // namespace orvane
