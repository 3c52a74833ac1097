// The versions and publishers' keys the version tests offer, over the fake
// and on real files alike: made from a few small numbers, so that a row
// says which version it offers and which key signs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/signature.h"

namespace unit {

inline Version V(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  Version v;
  v.part[0] = a;
  v.part[1] = b;
  v.part[2] = c;
  return v;
}

// Keys numbered apart are different keys, with different key ids.
inline PublicKey KeyNumbered(std::uint8_t n) {
  PublicKey key;
  for (std::size_t i = 0; i < kPublicKeyBytes; ++i) key.key[i] = static_cast<std::uint8_t>(n + i);
  key.keyId[0] = n;
  return key;
}

}  // namespace unit
