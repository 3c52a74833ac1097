// A program built as the exe is, without exceptions, but with the stock
// operator new in place of the exe's own (platform/win32/runtime.cpp): its
// link map, which carries the runtime that the stock one throws through,
// is what tests/ship/check_room.sh must refuse.
#include <string>

int main(int argc, char **argv) {
  std::string text(argv[0]);
  text.append(static_cast<std::size_t>(argc) * 64, 'x');
  return text.size() > 64 ? 0 : 1;
}
