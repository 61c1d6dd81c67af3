// CLogicHelper: the version check's copy of the update document, the client's file version and
// the comparison of dotted versions.
#include <pugixml.hpp>
#include <windows.h>
#include <win32/codepage.h>

#include <cstdio>
#include <cwchar>
#include <mutex>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/servicehosts.h"
#include "support/httptransfer.h"

#if __has_include("win32/version.h")
#include "win32/version.h"
#define KESTRUN_HAS_VERSION_INFO 1
#endif

std::wstring CLogicHelper::DownloadUpdateInfo() {
  std::wstring result;
  // The document sets the minimum version and the updater's addresses: fetched over verified
  // https from the update host, like the start-up copy.
  const std::string url = std::string("https://") + servicehosts::kUpdateHost + "/pc/pc_kestrun2020_buildnum.xml";
  const std::wstring copy = CDBHelper::GetDataFolder() + L"MinLogin_new.xml";
  if (!DownLoadFile(url, copy, GetTransferSettings().updateDocumentMaxBytes)) return result;
  pugi::xml_document doc;
  if (!doc.load_file(win32::MapPath(copy).c_str())) return result;
  pugi::xml_node root = doc.child("root");
  if (!root || !root.child("buildnum")) return result;
  if (pugi::xml_node n = root.child("min_upgrade_app_version")) result = win32::Utf8ToWide(n.text().get());
  CDataCenter* dc = CDataCenter::GetInstance();
  std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
  if (pugi::xml_node n = root.child("base_remote_url")) dc->m_strRemoteBaseUrl = win32::Utf8ToWide(n.text().get());
  if (pugi::xml_node n = root.child("app_file_list_url")) dc->m_strAppFileListUrl = win32::Utf8ToWide(n.text().get());
  return result;
}

void GetFileVersionString(const std::wstring& path, std::wstring& out) {
#ifdef KESTRUN_HAS_VERSION_INFO
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return;
  std::vector<BYTE> buffer(size + 1);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) return;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info) return;
  char text[64];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
  out = win32::AnsiToWide(text);
#else
  (void)path;
  (void)out;  // no version information on this build: the output stays as it is
#endif
}

bool CompareVersionStrings(std::wstring first, std::wstring second) {
  std::vector<std::wstring> a, b;
  SplitWString(first, L'.', a);
  SplitWString(second, L'.', b);
  if (a.size() < 4 || b.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    long x = std::wcstol(a[i].c_str(), nullptr, 10);
    long y = std::wcstol(b[i].c_str(), nullptr, 10);
    if (x > y) return true;
    if (x < y) return false;
  }
  return false;
}
