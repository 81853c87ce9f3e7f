#include "support/fixture.h"

namespace orvane {
namespace {

void Report(const std::vector<std::string>& Problems) {
    for (const std::string& Problem : Problems) ADD_FAILURE() << Problem;
}

}  // namespace

void VolumeTest::SetUp() { Insert(BlankDisk(Shape), Shape.Characteristics); }

void VolumeTest::TearDown() {
    Report(Judge());
    Report(Leaks());
}

void VolumeTest::Reformat(const Geometry& Other) {
    Report(Judge());
    Shape = Other;
    SetUp();
}

}  // namespace orvane
