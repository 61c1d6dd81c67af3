// The local Group Policy object: see win32/gpedit.h.
#pragma once
#include <windows.h>

#include "win32/gpedit.h"
