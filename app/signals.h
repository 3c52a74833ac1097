// What the process needs of the signals it was handed, set before anything
// else runs.
#pragma once

// Windows hands a program nothing of the kind; Linux hands it its host's
// signal dispositions and mask through exec (signals_windows.cpp,
// signals_linux.cpp).
void SettleSignals();
