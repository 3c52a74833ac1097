// The library probation_nodll imports from; the tests never install it
// beside that program, so the program cannot load.
#ifdef _WIN32
#define PROBATION_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBATION_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBATION_EXPORT int probation_missing_function(void) { return 7; }
