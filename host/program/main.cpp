// The orvane program: its command line.
#include <CLI/CLI.hpp>

#include "host/client/text.h"
#include "host/program/commands.h"
#include "host/program/console.h"
#include "host/program/copy.h"
#include "platform/system.h"

namespace orvane {
namespace {

// The one store for the options of all the commands, which works because just one command runs.
// The parser keeps references to these fields, so the object must outlive the parsing. A field
// that is not given keeps its default, as VolumePath does for a bare "ls".
struct Arguments {
    std::string Image;
    std::string HostPath;
    std::string VolumePath = "/";
    int64_t Size = 0;
    uint32_t ClusterSize = 4096;
    std::string Label;
    bool Force = false;
};

CLI::App* AddImageCommand(CLI::App& App, Arguments& Given, const std::string& Name, const std::string& Description) {
    CLI::App* Command = App.add_subcommand(Name, Description);
    Command->add_option("IMAGE", Given.Image, "The file that holds the volume")->required();
    return Command;
}

// Work is given the mounted volume and the parsed VOLUME_PATH.
void RunsOnVolume(CLI::App* Command, const Arguments& Given,
                  const std::function<void(const Volume&, const std::u16string&)>& Work) {
    // Runs during App.parse, when this function has long returned. Work is therefore copied, while
    // Given is referred to, since it is not filled in until then.
    Command->callback([&Given, Work] {
        // Parsed before the mount, so that a bad path fails before the image is touched.
        const std::u16string Path = ParseVolumePath(Given.VolumePath);
        WithVolume(Given.Image, [&](const Volume& Mounted) { Work(Mounted, Path); });
    });
}

void AddFormat(CLI::App& App, Arguments& Given) {
    CLI::App* Command = AddImageCommand(App, Given, "format", "Make an image file that holds a blank volume");
    // With false, K and KB both mean 1024, so 256M becomes 268,435,456 and 64K becomes 65,536.
    const CLI::AsSizeValue InPowersOfTwo(false);
    Command->add_option("--size", Given.Size, "The size, such as 256M or 1T; the file is sparse")
        ->required()
        ->transform(InPowersOfTwo)
        ->option_text("SIZE REQUIRED");
    Command
        ->add_option("--cluster-size", Given.ClusterSize,
                     "From 512 to 64K, by default 4K; compression needs 4K or less")
        ->transform(InPowersOfTwo)
        ->option_text("SIZE");
    Command->add_option("--label", Given.Label, "At most 32 characters");
    Command->add_flag("--force", Given.Force, "Replace the file if it exists");
    // Given refers to the object in Run, so capturing it by reference holds after this function
    // returns. The local Command would not, and is not used inside.
    Command->callback([&] {
        FormatImage(Given.Image, Given.Size, {.ClusterSize = Given.ClusterSize, .Label = ToUtf16(Given.Label)},
                    Given.Force);
    });
}

void AddVolumeCommands(CLI::App& App, Arguments& Given) {
    CLI::App* Command =
        AddImageCommand(App, Given, "put", "Copy a file or a tree onto the volume, overwriting nothing");
    // Positional arguments are filled in the order they are added: the source comes first, so
    // "get" below adds its two the other way round.
    Command->add_option("HOST_PATH", Given.HostPath, "What to copy")->required();
    Command->add_option("VOLUME_PATH", Given.VolumePath, "The copy's name, which must not exist")->required();
    RunsOnVolume(Command, Given,
                 [&](const Volume& Mounted, const std::u16string& Path) { Put(Mounted, Given.HostPath, Path); });

    Command = AddImageCommand(App, Given, "get", "Copy a file or a tree off the volume, overwriting nothing");
    Command->add_option("VOLUME_PATH", Given.VolumePath, "What to copy")->required();
    Command->add_option("HOST_PATH", Given.HostPath, "The copy's name, which must not exist")->required();
    RunsOnVolume(Command, Given,
                 [&](const Volume& Mounted, const std::u16string& Path) { Get(Mounted, Path, Given.HostPath); });

    Command = AddImageCommand(App, Given, "ls", "List a directory: kind, size, modification time and name");
    // Not required, so "ls" with no path falls back on the default, the root.
    Command->add_option("VOLUME_PATH", Given.VolumePath, "A directory or a file; by default the root");
    RunsOnVolume(Command, Given, PrintListing);

    Command = AddImageCommand(App, Given, "rm", "Remove a file, a named stream or an empty directory");
    Command->add_option("VOLUME_PATH", Given.VolumePath, "What to remove")->required();
    RunsOnVolume(Command, Given, RemoveEntry);
}

// Other reports go with a request that fails, and that is complained of in its place.
void ReportUnclaimed(const DIAGNOSTIC& Diagnostic) {
    if (Diagnostic.Kind == DIAGNOSTIC_KIND::Assertion) Complain("assertion failed: " + Diagnostic.Text);
    // This data was lost after the write that brought it had returned, so no request is left to
    // report it. Complaining here also makes the exit status a failure.
    if (Diagnostic.Status == STATUS_LOST_WRITEBEHIND_DATA)
        Complain(Error(Diagnostic.Status, ToUtf8(Diagnostic.Name)).what());
}

int Run(int Count, char** Words) {
    CLI::App App("Runs the Orvane file system on an image file.", "orvane");
    // Exactly one command must be named, which the shared Arguments depend on.
    App.require_subcommand(1);
    App.footer("A volume path takes / or \\ between its names, and name:stream for a named stream.");
    Arguments Given;
    AddFormat(App, Given);
    AddVolumeCommands(App, Given);
    AddImageCommand(App, Given, "check", "Print a line for each fault of the volume, without changing it")
        ->callback([&] { CheckImage(Given.Image); });
    App.add_subcommand("demo", "Write a volume in memory, cut its power, and recover it")->callback(RunDemo);

    // Set before parsing, because the chosen command runs inside App.parse and may already have
    // something to report.
    SystemSetSink(ReportUnclaimed);
    try {
        App.parse(Count, Words);
    } catch (const CLI::ParseError& Mistake) {
        // This handler must come first, since ParseError is itself a std::exception. A request for
        // help arrives here too: exit prints the text and gives zero for it.
        return App.exit(Mistake);
    } catch (const std::exception& Failure) {
        Complain(Failure.what());
    }
    // Output is buffered, so a full disk or a closed pipe may show only here. Unless it is
    // complained of, a listing cut short would pass for a success.
    if (std::fflush(stdout) != 0) Complain(Error::FromErrno("standard output").what());
    // A copy that skipped some entries returns normally, so the complaints decide the status and
    // not only the exceptions.
    return HasComplained() ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace
}  // namespace orvane

int main(int Count, char** Words) { return orvane::Run(Count, Words); }
