// The lead bytes of the double-byte code pages Windows has (932, 936, 949,
// 950), for the backends that step through text without Windows: the fake
// and the Linux one.  A code page not listed has none.
#pragma once

namespace codepage {

inline bool IsLeadByte(unsigned codePage, unsigned char c) {
  switch (codePage) {
    case 932: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950: return c >= 0x81 && c <= 0xFE;
    default: return false;
  }
}

}  // namespace codepage
