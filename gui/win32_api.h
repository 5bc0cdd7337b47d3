// The Windows API for the Win32 front end. <windows.h> makes MessageBox a
// macro for MessageBoxA or MessageBoxW, which would rename the application
// services' MessageBox wherever it is seen after it; the front end calls
// MessageBoxW by its own name.
#pragma once

#include <windows.h>
#include <commctrl.h>

#undef MessageBox
