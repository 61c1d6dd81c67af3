// Data protection (CryptProtectData / CryptUnprotectData) and the local heap calls that free
// their output.
//
// Here: AES-256-GCM under a per-user key of 32 random bytes kept in a file below the machine
// root ("<root>/dpapi/user-<uid>.key", mode 0600, made on first use). A blob is "KDP1", a
// 12-byte nonce, the cipher text and the 16-byte tag; a blob altered in any byte, or made
// under another user's key, does not unprotect (ERROR_INVALID_DATA). Entropy, prompts and
// flags are accepted and ignored except for entropy, which is authenticated with the data.
#pragma once
#include "win32/types.h"

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1

// LocalAlloc / LocalFree: malloc and free (LMEM flags: zeroed when LMEM_ZEROINIT).
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
typedef void* HLOCAL;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// The output blob's pbData comes from LocalAlloc; the caller frees it with LocalFree.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved, PVOID prompt,
                      DWORD flags, DATA_BLOB* out);
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved, PVOID prompt,
                        DWORD flags, DATA_BLOB* out);
