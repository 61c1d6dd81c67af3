#include "support/config.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/shareddef.h"

namespace {

constexpr wchar_t kSection[] = L"Setting_Info";
constexpr wchar_t kLogFile[] = L"main.log";
constexpr DWORD kIntBufferChars = 32;
constexpr DWORD kTextBufferChars = 4096;

int32_t ReadInt(const std::wstring& file, const wchar_t* key, int32_t defaultValue) {
  wchar_t buffer[kIntBufferChars] = {0};
  DWORD got = GetPrivateProfileStringW(kSection, key, L"", buffer, kIntBufferChars, file.c_str());
  if (got == 0) return defaultValue;
  return DecimalPrefixToInt(std::wstring(buffer));
}

std::wstring ReadText(const std::wstring& file, const wchar_t* key) {
  std::vector<wchar_t> buffer(kTextBufferChars, L'\0');
  DWORD got = GetPrivateProfileStringW(kSection, key, L"", buffer.data(), kTextBufferChars,
                                       file.c_str());
  return std::wstring(buffer.data(), got);
}

void WriteInt(const std::wstring& file, const wchar_t* key, int32_t value) {
  WritePrivateProfileStringW(kSection, key, FormatWString(L"%d", value).c_str(), file.c_str());
}

void WriteText(const std::wstring& file, const wchar_t* key, const std::wstring& value) {
  WritePrivateProfileStringW(kSection, key, value.c_str(), file.c_str());
}

}  // namespace

ClientConfig::ClientConfig() = default;

bool ClientConfig::Load() {
  std::wstring root = CDataCenter::GetInstance()->m_userSession.GetDataRoot();
  std::wstring settingFile = root + L"datacenter\\local_setting.ini";
  std::wstring startPathFile = root + L"datacenter\\local_gamestartpath.ini";
  std::wstring loginTimeFile = root + L"datacenter\\local_LoginTime.ini";

  std::lock_guard<std::mutex> guard(m_lock);
  m_strSettingFile = settingFile;
  m_strStartPathFile = startPathFile;
  m_strLoginTimeFile = loginTimeFile;
  SetFileAttributesW(m_strSettingFile.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(m_strStartPathFile.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(m_strLoginTimeFile.c_str(), FILE_ATTRIBUTE_NORMAL);

  m_strDownloadPath = root + L"downloaded\\";
  m_strPluginPath = root + L"plugin\\";
  CreateDirectoryW(m_strPluginPath.c_str(), nullptr);

  if (!PathFileExistsW(m_strSettingFile.c_str())) {
    WriteText(m_strSettingFile, L"autostart", L"0");
    WriteText(m_strSettingFile, L"close_min", L"1");
    WriteText(m_strSettingFile, L"close_quit", L"0");
    WriteText(m_strSettingFile, L"close_warn", L"0");
    WriteText(m_strSettingFile, L"accmodel", L"0");
    WriteText(m_strSettingFile, L"transmodel", L"0");
    WriteText(m_strSettingFile, L"notminddownload", L"0");
    WriteText(m_strSettingFile, L"auto_login", L"0");
    WriteText(m_strSettingFile, L"downloadpath", m_strDownloadPath);
    WriteText(m_strSettingFile, L"pluginpath", m_strPluginPath);
  }
  if (!PathFileExistsW(m_strStartPathFile.c_str())) {
    WritePrivateProfileStringW(L"Start_Path", L"path_0", L"C://test.exe",
                               m_strStartPathFile.c_str());
  }
  m_strConfigFile = root + L"config.ini";

  std::wstring prov;
  if (!m_strGeoFile.empty()) ReadIniString(m_strGeoFile, L"geoip", L"prov_code", prov);
  if (!prov.empty()) m_strProvCode = WideToUtf8(prov);

  ReadInstallChannel();
  // The program's own file version; both fields stay empty without version information.
  wchar_t program[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  DWORD size = GetFileVersionInfoSizeW(program, nullptr);
  if (size > 0) {
    std::vector<char> block(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoW(program, 0, size, block.data()) &&
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) && info != nullptr) {
      m_strVersion = std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
                     L"." + std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." +
                     std::to_wstring(LOWORD(info->dwFileVersionLS));
      m_strClientVersion = m_strVersion;
    }
  }
  return true;
}

void ClientConfig::GetSettingInfo(SettingInfo& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  const std::wstring& f = m_strSettingFile;
  out.autostart = ReadInt(f, L"autostart", 1);
  out.close_min = ReadInt(f, L"close_min", 1);
  out.close_quit = ReadInt(f, L"close_quit", 0);
  out.close_warn = ReadInt(f, L"close_warn", 1);
  out.accmodel = ReadInt(f, L"accmodel", 0);
  out.transmodel = ReadInt(f, L"transmodel", 0);
  out.notminddownload = ReadInt(f, L"notminddownload", 0);
  out.auto_login = ReadInt(f, L"auto_login", 0);
  out.downloadpath = ReadText(f, L"downloadpath");
  out.pluginpath = ReadText(f, L"pluginpath");
  out.token = WideToGbk(ReadText(f, L"token"));
  out.active_show_time = ReadText(f, L"active_show_time");
  out.active_is_show = ReadInt(f, L"active_is_show", 0);
  out.client_adv_count = ReadInt(f, L"client_adv_count", 0);
  out.client_adv_time = ReadText(f, L"client_adv_time");
  out.recharge_adv_count = ReadInt(f, L"recharge_adv_count", 0);
  out.recharge_adv_time = ReadText(f, L"recharge_adv_time");
  out.loginafterheader_adv_count = ReadInt(f, L"loginafterheader_adv_count", 0);
  out.loginafterheader_adv_time = ReadText(f, L"loginafterheader_adv_time");
}

void ClientConfig::SetSettingInfo(const SettingInfo& in) {
  std::lock_guard<std::mutex> guard(m_lock);
  const std::wstring& f = m_strSettingFile;
  WriteInt(f, L"autostart", in.autostart);
  WriteInt(f, L"close_min", in.close_min);
  WriteInt(f, L"close_quit", in.close_quit);
  WriteInt(f, L"close_warn", in.close_warn);
  WriteInt(f, L"accmodel", in.accmodel);
  WriteInt(f, L"transmodel", in.transmodel);
  WriteInt(f, L"notminddownload", in.notminddownload);
  WriteInt(f, L"auto_login", in.auto_login);
  WriteText(f, L"downloadpath", in.downloadpath);
  WriteText(f, L"pluginpath", in.pluginpath);
  WriteText(f, L"active_show_time", in.active_show_time);
  WriteInt(f, L"active_is_show", in.active_is_show);
  WriteText(f, L"client_adv_time", in.client_adv_time);
  WriteInt(f, L"client_adv_count", in.client_adv_count);
  WriteText(f, L"recharge_adv_time", in.recharge_adv_time);
  WriteInt(f, L"recharge_adv_count", in.recharge_adv_count);
  WriteText(f, L"loginafterheader_adv_time", in.loginafterheader_adv_time);
  WriteInt(f, L"loginafterheader_adv_count", in.loginafterheader_adv_count);
}

void ClientConfig::SetDnsInfo(int32_t value) {
  std::lock_guard<std::mutex> guard(m_lock);
  WriteInt(m_strSettingFile, L"dnsinfo", value);
}

void ClientConfig::GetGameStartPath(int32_t gameId, std::wstring& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  ReadIniString(m_strStartPathFile, L"Start_Path", FormatWString(L"path_%d", gameId), out);
}

void ClientConfig::SetVersion(std::wstring text, bool first) {
  WritePrivateProfileStringW(L"version", first ? L"version1" : L"version0", text.c_str(),
                             m_strConfigFile.c_str());
}

int32_t ClientConfig::GetAutoLogin() { return ReadInt(m_strSettingFile, L"auto_login", 0); }

void ClientConfig::SetAutoLogin() { WriteText(m_strSettingFile, L"auto_login", L"1"); }

void ClientConfig::SetAutoLogin(int32_t value) { WriteInt(m_strSettingFile, L"auto_login", value); }

void ClientConfig::ReadInstallChannel() {
  KLOG(kLogFile, LOG_LEVEL_WARN) << L"Read src_channel src_channel:" << m_strChannel;
  if (!m_strChannel.empty()) return;

  HKEY key = nullptr;
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  for (int attempt = 0; attempt < 2 && status != ERROR_SUCCESS; ++attempt) {
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", 0,
                           KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  }
  if (status != ERROR_SUCCESS) {
    OutputDebugStringW(L"Read src_channel reg error.\n");
    KLOG(kLogFile, LOG_LEVEL_WARN) << L"Read src_channel reg error.";
    m_strChannel = L"guanwang";
    return;
  }
  constexpr DWORD kValueBytes = 1024;
  std::vector<wchar_t> buffer(kValueBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = kValueBytes;
  status = RegQueryValueExW(key, L"src_channel", nullptr, nullptr,
                            reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (status != ERROR_SUCCESS) {
    KLOG(kLogFile, LOG_LEVEL_WARN) << L"src_channel value error." << status;
  } else {
    m_strChannel = buffer.data();  // up to the first NUL (the buffer keeps one spare NUL)
    OutputDebugStringW((L"read src_channel  " + m_strChannel).c_str());
    KLOG(kLogFile, LOG_LEVEL_WARN) << L"src_channel value succ:" << m_strChannel;
  }
  RegCloseKey(key);
  if (m_strChannel.empty()) m_strChannel = L"guanwang";
}

void ClientConfig::ReadIniString(const std::wstring& path, const std::wstring& section,
                                 const std::wstring& key, std::wstring& out) {
  out.clear();
  std::vector<wchar_t> buffer(kTextBufferChars, L'\0');
  DWORD got = GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", buffer.data(),
                                       kTextBufferChars, path.c_str());
  if (got > 0) out.assign(buffer.data(), got);
}
