// A program that formats a number with snprintf, as the updater once did:
// its link map is what tests/ship/check_room.sh must refuse.
#include <cstdio>

int main(int argc, char **) {
  char text[16];
  std::snprintf(text, sizeof text, "%03X", static_cast<unsigned>(argc));
  return text[0] == '0' ? 0 : 1;
}
