// What the program tells its user besides its results: problems, and progress on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// Control characters become escapes, so that a name can neither break its line nor command the terminal.
std::string Printable(std::string_view Text);

// Prints one line on standard error. From then on the program's exit status is a failure. Any thread may call it.
void Complain(std::string_view Line);
bool HasComplained();

// Counts what has been copied, and shows it now and then if standard error is a terminal.
class Progress {
public:
    ~Progress();
    void Add(int64_t MoreFiles, int64_t MoreBytes);

private:
    int64_t Files = 0;
    int64_t Bytes = 0;
    int64_t ShownAt = 0;
};

}  // namespace orvane
