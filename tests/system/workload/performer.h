// Does operations to a volume.
#pragma once

#include "host/client/volume.h"
#include "system/workload/operation.h"

namespace orvane {

class Performer {
public:
    // The operations' paths lie below Top, a directory's path, or empty for the root. The volume must outlive this.
    explicit Performer(const Volume& Target, std::u16string Top = {}) : Target(Target), Top(std::move(Top)) {}

    // Gives the status of the first request that fails, and throws nothing. A close has no status to give.
    Outcome Apply(const Operation& Step);

private:
    std::string Perform(const Operation& Step);
    std::u16string Place(const std::u16string& Path) const { return Top.empty() || Path != u"\\" ? Top + Path : Top; }
    File Open(const Operation& Step, ACCESS_MASK Access, uint32_t Options = 0) const;
    File OpenData(const Operation& Step, ACCESS_MASK Access) const;

    std::string Create(const Operation& Step) const;
    std::string Read(const Operation& Step) const;
    void Write(const Operation& Step) const;
    void Move(const Operation& Step) const;
    std::string List(const Operation& Step) const;

    const Volume& Target;
    const std::u16string Top;
    std::vector<File> Held;
};

}  // namespace orvane
