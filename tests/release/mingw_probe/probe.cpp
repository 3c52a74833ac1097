/*
 * Throws the first argument as an exception, catches it, and exits with its text's length.
 */
#include <stdexcept>
#include <string>

int main(int argc, char **argv) {
  try {
    if (argc > 1) throw std::runtime_error(argv[1]);
  } catch (const std::exception &e) {
    // For the argument "abc" the exit code is 3; with no argument nothing is thrown and it is 0.
    return static_cast<int>(std::string(e.what()).size());
  }
  return 0;
}
