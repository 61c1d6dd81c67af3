// Shell calls: see win32/shell.h and win32/file.h.
#pragma once
#include <windows.h>
