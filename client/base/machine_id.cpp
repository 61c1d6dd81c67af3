#include "base/machine_id.h"

#include <windows.h>
#include <win32/iphlpapi.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/string_util.h"

namespace {

// The fallback id: the time of the first fallback, kept for the rest of the process.
const std::string& FallbackMachineId() {
  static const std::string id = [] {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(_time64(nullptr)));
    return std::string(text);
  }();
  return id;
}

}  // namespace

bool ReadMachineGuid(std::string& out) {
  OutputDebugStringW(L"ReadMachineGuid --->.");
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                                 KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) {
    OutputDebugStringW(L"RegOpenKeyEx Cryptography failed.");
    key = nullptr;
  } else {
    constexpr DWORD kValueBytes = 1024;
    // One spare character so the text always ends in a NUL.
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow)
                                          wchar_t[kValueBytes / sizeof(wchar_t) + 1]());
    if (!buffer) {
      OutputDebugStringW(L"RegOpenKeyEx malloc failed.");
    } else {
      DWORD size = kValueBytes;
      status = RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr,
                                reinterpret_cast<LPBYTE>(buffer.get()), &size);
      if (status != ERROR_SUCCESS) {
        OutputDebugStringW(L"RegQueryValueEx MachineGuid failed.");
      } else {
        out = WideToGbk(buffer.get());
        OutputDebugStringA(out.c_str());
      }
    }
  }
  if (key) RegCloseKey(key);
  OutputDebugStringW(L"ReadMachineGuid <---.");
  if (out.empty()) out = FallbackMachineId();
  return true;
}

bool GetMacAddress(std::string& out) {
  ULONG size = 648;
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  DWORD rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
  if (rc != ERROR_SUCCESS) {
    if (size == 0) return false;
    buffer.reset(new BYTE[size]);
    rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
    if (rc != ERROR_SUCCESS) return false;
  }
  std::string text;
  for (auto* adapter = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get()); adapter;
       adapter = adapter->Next) {
    if (std::strcmp(adapter->IpAddressList.IpAddress.String, "0.0.0.0") == 0) continue;
    UINT length = adapter->AddressLength;
    if (length > MAX_ADAPTER_ADDRESS_LENGTH) length = MAX_ADAPTER_ADDRESS_LENGTH;
    for (UINT i = 0; i < length; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", adapter->Address[i]);
      text += hex;
      if (i + 1 < length) text += ':';
    }
    break;
  }
  out = text;
  return true;
}

std::string Md5OfFile(const std::wstring& path) {
  FILE* file = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
  if (!file) return std::string();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  unsigned char chunk[512];
  while (ok) {
    size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got > 0) ok = EVP_DigestUpdate(ctx.get(), chunk, got) == 1;
    if (got < sizeof chunk) {
      // A short read is the end only when the stream says so; a read error spoils the digest.
      if (std::ferror(file)) ok = false;
      break;
    }
  }
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1 || digestLength != 16) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digestLength; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}
