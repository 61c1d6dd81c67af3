// Files and folders: the kernel and shell-light calls the system makes on files. Paths are
// Windows spellings mapped by win32::MapPath (win32/paths.h); names are found without case.
// Errors are reported through SetLastError with the Windows codes (win32/error.h).
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/types.h"

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// Modes: what the layer creates inherits the privacy of the folders above it, as Windows'
// per-user ACLs are inherited: below a private folder (see win32::MakeFolderPrivate) files are
// made 0600 and folders 0700, elsewhere 0644 and 0755.
//
// CreateDirectoryW: mkdir of the mapped path; ERROR_ALREADY_EXISTS when it exists,
// ERROR_PATH_NOT_FOUND when the parent is missing. Security attributes are ignored.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// RemoveDirectoryW: rmdir; ERROR_DIR_NOT_EMPTY when it holds entries.
BOOL RemoveDirectoryW(LPCWSTR path);
// SHCreateDirectoryExW: creates the folder and its parents; ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// (folder was there), ERROR_FILE_EXISTS (a file stands in the way) or ERROR_PATH_NOT_FOUND.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
// PathFileExistsW: TRUE when a file or folder exists at the mapped path.
BOOL PathFileExistsW(LPCWSTR path);
BOOL PathFileExistsA(LPCSTR path);
// GetFileAttributesW: DIRECTORY for a folder, READONLY for a file without write bits, plus
// HIDDEN/SYSTEM/ARCHIVE as last set; FILE_ATTRIBUTE_NORMAL when none applies.
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing.
DWORD GetFileAttributesW(LPCWSTR path);
DWORD GetFileAttributesA(LPCSTR path);
// SetFileAttributesW: READONLY clears the file's write bits (NORMAL gives the owner's back);
// HIDDEN/SYSTEM/ARCHIVE ride in an extended attribute where the file system has them
// (silently dropped elsewhere). Read-only is enforced by the layer's own writers (DeleteFile,
// MoveFileEx/CopyFile onto it, CreateFileW and _wfopen for writing, the profile writer give
// ERROR_ACCESS_DENIED), since permission bits do not stop root.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
// DeleteFileW: unlink; ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (folder or read-only file).
BOOL DeleteFileW(LPCWSTR path);
BOOL DeleteFileA(LPCSTR path);
// MoveFileW / MoveFileExW: rename; without MOVEFILE_REPLACE_EXISTING an existing target fails
// with ERROR_ALREADY_EXISTS; MOVEFILE_COPY_ALLOWED copies and deletes across file systems.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
// CopyFileW: copies bytes (through a temporary file renamed into place); with failIfExists an
// existing target fails with ERROR_FILE_EXISTS.
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);

// CreateFileW: a kernel file handle over open(2). Sharing modes are not enforced (Linux has
// no mandatory locks); FILE_FLAG_* and templates are ignored. INVALID_HANDLE_VALUE on failure
// with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_FILE_EXISTS / ERROR_ACCESS_DENIED;
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templ);
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templ);
// ReadFile / WriteFile: synchronous read(2) / write(2) (overlapped must be null here).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);
// GetFileSize / GetFileSizeEx: fstat size.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// SetFilePointer: lseek.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE file);
// FlushFileBuffers: fsync.
BOOL FlushFileBuffers(HANDLE file);

// FindFirstFileW / FindNextFileW / FindClose: a folder listing with one "*" or "?" pattern in
// the last component (matched without case), in NTFS order (names compared without case);
// "." and ".." are reported as Windows does.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// SetFileTime: last access and last write through futimens; the creation time, which Linux
// does not keep, is stored in an extended attribute that FindFirstFileW reports back (files
// without one report their last write time as creation time). Null arguments stay as they are.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// GetTempPathW: "<root>/C/Windows/Temp" spelled "C:\Windows\Temp\" (created on first use).
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

namespace win32 {

// Test hook: makes the folder (a Windows spelling) and everything below it unwritable for
// the layer's calls, as a program folder is for a user without administrator rights (root
// ignores permission bits, so tests cannot get this from chmod). Creating, writing, moving,
// copying onto or deleting files there, and creating folders, fail with ERROR_ACCESS_DENIED
// (errno EACCES for _wfopen). An empty path lifts every protection.
void SetWriteProtectedFolderForTest(const std::wstring& windows_folder);
// True when the Linux path lies in a write-protected folder.
bool IsWriteProtected(const std::string& linux_path);

// Makes the folder (a Windows spelling; made when missing) the current user's alone, as a
// protected DACL that grants only its owner does on Windows: the folder loses its group and
// others bits, and what the layer creates below it from then on is 0600 (files) and 0700
// (folders). False when the folder can be neither made nor changed.
bool MakeFolderPrivate(const std::wstring& windows_folder);

}  // namespace win32
