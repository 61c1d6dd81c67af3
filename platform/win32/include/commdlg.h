// Common dialogs: see win32/dialogs.h.
#pragma once
#include <windows.h>
#include "win32/dialogs.h"
