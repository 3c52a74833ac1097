/*
 * Reads the publisher's key from the environment once and removes the variable; whenever the
 * variable is set, even to nothing, the result is marked as asked, and valid only when the value
 * parses as a key.
 */
#include "app/publisher.h"

#include <vector>

#include "platform/platform.h"

PublisherKey ReadPublisherKey(const std::string &value) {
  PublisherKey publisher;
  publisher.asked = true;
  publisher.valid = ParsePublicKey(value, &publisher.key);
  return publisher;
}

PublisherKey TakePublisherKey() {
  // The room a value needs counts its NUL: 1 for a variable set to nothing.
  const os::DWORD room = os::GetEnvironmentVariableA(kPublicKeyVariable, nullptr, 0);
  // Unset, it reads no request at all.
  if (room == 0) return PublisherKey();
  std::vector<char> value(room + 1, '\0');
  const os::DWORD length = os::GetEnvironmentVariableA(kPublicKeyVariable, value.data(), room + 1);
  os::SetEnvironmentVariableA(kPublicKeyVariable, nullptr);
  // A value that grew between the two reads is taken as empty, so it still asks for a check.
  return ReadPublisherKey(length > room ? std::string() : std::string(value.data(), length));
}
