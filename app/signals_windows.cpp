// Windows starts a program with no signal dispositions or mask of its
// host's: there is nothing to set back.
#include "app/signals.h"

void SettleSignals() {}
