// Our Win32 subset on Linux. System code includes this exactly as on Windows; each area of
// the layer has its own header under win32/ (see docs/platform.md for which call lives where).
// Winsock is not part of it: include <winsock2.h> for sockets, as on Windows.
#pragma once
#include "win32/types.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/paths.h"
#include "win32/file.h"
#include "win32/shell.h"
#include "win32/crtfile.h"
#include "win32/memory.h"
#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/codepage.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/resource.h"
#if __has_include("win32/thread.h")
#include "win32/thread.h"
#endif
#include "win32/debug.h"
#include "win32/window.h"
#include "win32/services.h"
#include "win32/records.h"
#include "win32/wininet.h"
#include "win32/timezone.h"
#include "win32/createprocess.h"
#if __has_include("win32/sysinfo.h")
#include "win32/wow64.h"
#endif
#include "win32/clipboard.h"
#if __has_include("win32/sysinfo.h")
#include "win32/sysinfo.h"
#endif
#include "win32/toolhelp.h"
#include "win32/disk.h"
#include "win32/crypt.h"
#include "win32/version.h"
#if __has_include("win32/sync.h")
#include "win32/sync.h"
#endif
#if __has_include("win32/iocp.h")
#include "win32/iocp.h"
#endif
