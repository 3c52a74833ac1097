// The logs' texts the Linux way: names are bytes, the 8-bit calls speak
// UTF-8 and no other code page is the system's, so every text stays as it
// is.
#include "log/log.h"
#include "log/log_text.h"

std::string InLogCodePage(const std::string &text, unsigned *codePage) {
  *codePage = 0;
  return text;
}

// Nothing to keep: no code page but the 8-bit calls' own.
void KeepLogCodePage() {}

void ForgetLogCodePage() {}
