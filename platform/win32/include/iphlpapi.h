// IP Helper: network adapters (win32/iphlpapi.h).
#pragma once
#include <windows.h>
#include "win32/iphlpapi.h"
