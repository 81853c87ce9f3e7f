// The audit of an open: which alarm is raised, and the name under which the object is reported.
#include "platform/security.h"
#include "support/fixture.h"

namespace orvane {
namespace {

class OpenAudit : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        Volume.CreateDirectory(u"\\d");
        Volume.Create(u"\\d\\Long file name.text");
        Take(DIAGNOSTIC_KIND::Audit);
        SeSetAuditPolicy({.Successes = true, .Failures = true, .EveryObject = true});
    }
    void TearDown() override {
        SeSetAuditPolicy({});
        VolumeTest::TearDown();
    }

    // The last audit that an action raised. An open by id opens the root first.
    DIAGNOSTIC AuditOf(const std::function<void()>& Action) {
        Action();
        std::vector<DIAGNOSTIC> Audits = Take(DIAGNOSTIC_KIND::Audit);
        EXPECT_FALSE(Audits.empty());
        return Audits.empty() ? DIAGNOSTIC{DIAGNOSTIC_KIND::Audit} : Audits.back();
    }
};

TEST_F(OpenAudit, NamesTheObjectAsAPathOnTheVolume) {
    // The volume's device name is whatever an absolute open puts in front of its path.
    const std::u16string Absolute = AuditOf([&] { Volume.Open(u"\\d\\Long file name.text"); }).Name;
    ASSERT_TRUE(Absolute.ends_with(u"\\d\\Long file name.text"));
    const std::u16string Device =
        Absolute.substr(0, Absolute.size() - std::u16string_view(u"\\d\\Long file name.text").size());
    ASSERT_FALSE(Device.empty());

    const File Directory = Volume.Open(u"\\d");
    const int64_t Id = Volume.Open(u"\\d\\Long file name.text").Id();
    Take(DIAGNOSTIC_KIND::Audit);

    const struct {
        const char* What;
        std::function<void()> Action;
        std::u16string Name;
    } Cases[] = {
        {"relative", [&] { Volume.Open(u"Long file name.text", {.Root = &Directory}); },
         Device + u"\\d\\Long file name.text"},
        {"the related file itself", [&] { Volume.Open(u"", {.Root = &Directory}); }, Device + u"\\d"},
        // An id is no text: the file's long name stands in for it.
        {"by id", [&] { Volume.OpenById(Id); }, Device + u"\\Long file name.text"},
        {"root", [&] { Volume.Open(u"\\"); }, Device + u"\\"},
    };
    for (const auto& Case : Cases) EXPECT_EQ(ToUtf8(AuditOf(Case.Action).Name), ToUtf8(Case.Name)) << Case.What;
}

TEST_F(OpenAudit, TellsDeletionAndRefusalApart) {
    Volume.Create(u"\\d\\gone");
    Take(DIAGNOSTIC_KIND::Audit);

    const DIAGNOSTIC Deleting = AuditOf([&] { Volume.Open(u"\\d\\gone", {.Options = FILE_DELETE_ON_CLOSE}); });
    EXPECT_NE(Deleting.Text.find("open for delete granted"), std::string::npos) << Deleting.Text;
    EXPECT_STATUS(Volume.TryOpen(u"\\d\\gone"), STATUS_OBJECT_NAME_NOT_FOUND);
    Take(DIAGNOSTIC_KIND::Audit);

    // Everyone may do everything here, but that is no reason to skip an audit that is wanted.
    const DIAGNOSTIC Refused = AuditOf([&] {
        EXPECT_STATUS(Volume.TryOpen(u"\\d\\Long file name.text", {.Access = ACCESS_SYSTEM_SECURITY}),
                      STATUS_PRIVILEGE_NOT_HELD);
    });
    EXPECT_NE(Refused.Text.find("open denied"), std::string::npos) << Refused.Text;
    EXPECT_TRUE(Refused.Name.ends_with(u"\\d\\Long file name.text")) << ToUtf8(Refused.Name);
}

}  // namespace
}  // namespace orvane
