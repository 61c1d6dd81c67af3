// Our Win32 subset on Linux. System code includes this exactly as on Windows; each area of
// the layer has its own header under win32/.
#pragma once
#include "win32/types.h"
#include "win32/handle.h"
#if __has_include("win32/error.h")
#include "win32/error.h"
#endif
#if __has_include("win32/file.h")
#include "win32/file.h"
#endif
#if __has_include("win32/profile.h")
#include "win32/profile.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/codepage.h")
#include "win32/codepage.h"
#endif
#if __has_include("win32/time.h")
#include "win32/time.h"
#endif
#if __has_include("win32/process.h")
#include "win32/process.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/sync.h")
#include "win32/sync.h"
#endif
#if __has_include("win32/debug.h")
#include "win32/debug.h"
#endif
