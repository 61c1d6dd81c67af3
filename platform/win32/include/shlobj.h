// Shell calls: see win32/shell.h, win32/file.h and (SHBrowseForFolderW) win32/dialogs.h.
#pragma once
#include <windows.h>
#include "win32/dialogs.h"
