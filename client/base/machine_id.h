// Machine identity and file digest: the Windows installation's "MachineGuid", the hardware
// address of the first configured network adapter and the MD5 digest of a file. The login page
// carries the first two as "hardware_id" and "mac_address" exactly as returned here. None of
// them writes a log file; ReadMachineGuid writes progress text to the debugger output.
//
// Thread-safety: any thread.
#pragma once

#include <string>

// `out` (expected empty) becomes the "MachineGuid" value of HKLM\SOFTWARE\Microsoft\Cryptography
// in the 64-bit registry view, in code page 936. Without it, the seconds since 1970 at the first
// such fallback of the process ("%lld"): one run always reports one id. Always true.
bool ReadMachineGuid(std::string& out);

// `out` becomes the hardware address of the first adapter whose first IPv4 address is not
// "0.0.0.0", as "%02X" bytes joined by ":" (empty when none qualifies). False, with `out`
// unchanged, only when the adapter list cannot be read. Addresses longer than six bytes are
// written in full.
bool GetMacAddress(std::string& out);

// 32 lower-case hex digits of the file's MD5; empty when the file cannot be opened or a read
// fails part-way.
std::string Md5OfFile(const std::wstring& path);
