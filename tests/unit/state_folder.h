// Where the user's state files lie over the fake (the deletion list, the
// record of a run's moves, the highest versions): the folder below
// %LOCALAPPDATA%, which a run makes when it first writes there.
#pragma once

#include "platform/fake/fake.h"

namespace unit {

const char kLocalAppData[] = "C:\\Users\\me\\AppData\\Local";
const char kStateFolder[] = "C:\\Users\\me\\AppData\\Local\\updater";

// %LOCALAPPDATA% named and standing; the state folder not made yet.
inline void LayLocalAppData() {
  fake::SetEnv("LOCALAPPDATA", kLocalAppData);
  fake::AddDirectory(kLocalAppData);
}

}  // namespace unit
