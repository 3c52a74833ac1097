// held_module: a DLL that does nothing, for a holder to load (handle_double
// --load), so that the owner tool has a module to find.  Windows only.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
