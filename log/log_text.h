// Within the log: a text in the code page the logs are written in.
#pragma once

#include <string>

// text in the logs' code page, and *codePage that code page (0: the 8-bit
// calls' own) for stepping through it.
std::string InLogCodePage(const std::string &text, unsigned *codePage);
