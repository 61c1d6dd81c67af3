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

// One key as the store reads it: the write of it that has not landed yet, else the file.
std::wstring ReadStoredKey(const CProfileWriter& writer, const std::wstring& file, const wchar_t* section,
                           const wchar_t* key, DWORD chars, const wchar_t* defaultValue = L"") {
  std::wstring value;
  if (writer.Pending(file, section, key, &value)) return value.substr(0, chars - 1);
  std::vector<wchar_t> buffer(chars, L'\0');
  DWORD got = GetPrivateProfileStringW(section, key, defaultValue, buffer.data(), chars, file.c_str());
  return std::wstring(buffer.data(), got);
}

int32_t ReadInt(const CProfileWriter& writer, const std::wstring& file, const wchar_t* key, int32_t defaultValue) {
  std::wstring text = ReadStoredKey(writer, file, kSection, key, kIntBufferChars);
  if (text.empty()) return defaultValue;
  return DecimalPrefixToInt(text);
}

std::wstring ReadText(const CProfileWriter& writer, const std::wstring& file, const wchar_t* key) {
  return ReadStoredKey(writer, file, kSection, key, kTextBufferChars);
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

  // A file whose first keys are still on their way exists as far as the store is concerned.
  if (!PathFileExistsW(m_strSettingFile.c_str()) && !m_writer.HasPending(m_strSettingFile)) {
    WriteKey(m_strSettingFile, kSection, L"autostart", L"0");
    WriteKey(m_strSettingFile, kSection, L"close_min", L"1");
    WriteKey(m_strSettingFile, kSection, L"close_quit", L"0");
    WriteKey(m_strSettingFile, kSection, L"close_warn", L"0");
    WriteKey(m_strSettingFile, kSection, L"accmodel", L"0");
    WriteKey(m_strSettingFile, kSection, L"transmodel", L"0");
    WriteKey(m_strSettingFile, kSection, L"notminddownload", L"0");
    WriteKey(m_strSettingFile, kSection, L"auto_login", L"0");
    WriteKey(m_strSettingFile, kSection, L"downloadpath", m_strDownloadPath);
    WriteKey(m_strSettingFile, kSection, L"pluginpath", m_strPluginPath);
  }
  if (!PathFileExistsW(m_strStartPathFile.c_str()) && !m_writer.HasPending(m_strStartPathFile)) {
    WriteKey(m_strStartPathFile, L"Start_Path", L"path_0", L"C://test.exe");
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
  out.autostart = ReadInt(m_writer, f, L"autostart", 1);
  out.close_min = ReadInt(m_writer, f, L"close_min", 1);
  out.close_quit = ReadInt(m_writer, f, L"close_quit", 0);
  out.close_warn = ReadInt(m_writer, f, L"close_warn", 1);
  out.accmodel = ReadInt(m_writer, f, L"accmodel", 0);
  out.transmodel = ReadInt(m_writer, f, L"transmodel", 0);
  out.notminddownload = ReadInt(m_writer, f, L"notminddownload", 0);
  out.auto_login = ReadInt(m_writer, f, L"auto_login", 0);
  out.downloadpath = ReadText(m_writer, f, L"downloadpath");
  out.pluginpath = ReadText(m_writer, f, L"pluginpath");
  out.token = WideToGbk(ReadText(m_writer, f, L"token"));
  out.active_show_time = ReadText(m_writer, f, L"active_show_time");
  out.active_is_show = ReadInt(m_writer, f, L"active_is_show", 0);
  out.client_adv_count = ReadInt(m_writer, f, L"client_adv_count", 0);
  out.client_adv_time = ReadText(m_writer, f, L"client_adv_time");
  out.recharge_adv_count = ReadInt(m_writer, f, L"recharge_adv_count", 0);
  out.recharge_adv_time = ReadText(m_writer, f, L"recharge_adv_time");
  out.loginafterheader_adv_count = ReadInt(m_writer, f, L"loginafterheader_adv_count", 0);
  out.loginafterheader_adv_time = ReadText(m_writer, f, L"loginafterheader_adv_time");
}

void ClientConfig::SetSettingInfo(const SettingInfo& in) {
  std::lock_guard<std::mutex> guard(m_lock);
  const std::wstring& f = m_strSettingFile;
  WriteKey(f, kSection, L"autostart", FormatWString(L"%d", in.autostart));
  WriteKey(f, kSection, L"close_min", FormatWString(L"%d", in.close_min));
  WriteKey(f, kSection, L"close_quit", FormatWString(L"%d", in.close_quit));
  WriteKey(f, kSection, L"close_warn", FormatWString(L"%d", in.close_warn));
  WriteKey(f, kSection, L"accmodel", FormatWString(L"%d", in.accmodel));
  WriteKey(f, kSection, L"transmodel", FormatWString(L"%d", in.transmodel));
  WriteKey(f, kSection, L"notminddownload", FormatWString(L"%d", in.notminddownload));
  WriteKey(f, kSection, L"auto_login", FormatWString(L"%d", in.auto_login));
  WriteKey(f, kSection, L"downloadpath", in.downloadpath);
  WriteKey(f, kSection, L"pluginpath", in.pluginpath);
  WriteKey(f, kSection, L"active_show_time", in.active_show_time);
  WriteKey(f, kSection, L"active_is_show", FormatWString(L"%d", in.active_is_show));
  WriteKey(f, kSection, L"client_adv_time", in.client_adv_time);
  WriteKey(f, kSection, L"client_adv_count", FormatWString(L"%d", in.client_adv_count));
  WriteKey(f, kSection, L"recharge_adv_time", in.recharge_adv_time);
  WriteKey(f, kSection, L"recharge_adv_count", FormatWString(L"%d", in.recharge_adv_count));
  WriteKey(f, kSection, L"loginafterheader_adv_time", in.loginafterheader_adv_time);
  WriteKey(f, kSection, L"loginafterheader_adv_count", FormatWString(L"%d", in.loginafterheader_adv_count));
}

void ClientConfig::SetDnsInfo(int32_t value) {
  std::lock_guard<std::mutex> guard(m_lock);
  WriteKey(m_strSettingFile, kSection, L"dnsinfo", FormatWString(L"%d", value));
}

void ClientConfig::GetGameStartPath(int32_t gameId, std::wstring& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  out = ReadStoredKey(m_writer, m_strStartPathFile, L"Start_Path", FormatWString(L"path_%d", gameId).c_str(),
                      kTextBufferChars);
}

void ClientConfig::SetVersion(std::wstring text, bool first) {
  WriteKey(m_strConfigFile, L"version", first ? L"version1" : L"version0", text);
}

void ClientConfig::WriteKey(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                            const std::wstring& value) {
  m_writer.Write(file, section, key, value);
}

std::wstring ClientConfig::ReadKey(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                                  const std::wstring& defaultValue) {
  return ReadStoredKey(m_writer, file, section.c_str(), key.c_str(), kTextBufferChars, defaultValue.c_str());
}

bool ClientConfig::WaitForWrites(int timeoutMs) { return m_writer.WaitForWrites(timeoutMs); }

int32_t ClientConfig::GetAutoLogin() { return ReadInt(m_writer, m_strSettingFile, L"auto_login", 0); }

void ClientConfig::SetAutoLogin() { WriteKey(m_strSettingFile, kSection, L"auto_login", L"1"); }

void ClientConfig::SetAutoLogin(int32_t value) {
  WriteKey(m_strSettingFile, kSection, L"auto_login", FormatWString(L"%d", value));
}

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
