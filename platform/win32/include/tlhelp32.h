// Toolhelp: process snapshots (win32/toolhelp.h).
#pragma once
#include <windows.h>
#include "win32/toolhelp.h"
