// Shell execution (win32/shellexec.h).
#pragma once
#include <windows.h>
#include "win32/shellexec.h"
