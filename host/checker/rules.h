// What must hold for one file taken alone. Each routine throws Damage at the first thing that does not.
#pragma once

#include "values.h"

namespace orvane::checker {

// Of any file: the attributes that it needs, its names, its streams' holes and compression, its values.
void CheckFile(const Store& Volume, const StoredFile& File, const std::vector<FileName>& Names);

// What the files below FirstUserFile owe to their parts as well.
void CheckSystemFile(const Store& Volume, const StoredFile& File);

}  // namespace orvane::checker
