// A link's record outlives its name while the file is in use.
#include "support/fixture.h"

namespace orvane {
namespace {

using RemovedLink = VolumeTest;

TEST_F(RemovedLink, DoesNotKeepItsDirectoryFromBeingRenamed) {
    Volume.CreateDirectory(u"\\d");
    const File Outside = Volume.Create(u"\\f");
    Outside.Link(u"\\d\\f");
    Volume.WriteFile(u"\\d\\f", "the cache now holds a file object of this link");
    Volume.Remove(u"\\d\\f");
    EXPECT_STATUS(Volume.Open(u"\\d").Rename(u"\\e"), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orvane
