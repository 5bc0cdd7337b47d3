// setenv and unsetenv where the C runtime lacks them (MinGW-w64).
#pragma once

#include <stdlib.h>

#ifdef _WIN32
// _putenv_s also sets the process's own variables, which the programs it
// starts inherit; an empty value removes the variable.
inline int setenv(const char* name, const char* value, int /*overwrite*/) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
