// The download page's texts and figures: sizes, speed, time left, progress, failure texts and
// the task folder.
#include <win32/codepage.h>

#include <cstdio>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "web/download_detail.h"

namespace vyu {

namespace {

constexpr uint64_t kK = 1024;
constexpr uint64_t kM = 1048576;
constexpr uint64_t kG = 1073741824;

std::wstring Narrow(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, value);
  return GbkToWide(buf);
}

std::wstring WholeK(uint64_t value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%dK", static_cast<int>(value / kK));
  return GbkToWide(buf);
}

}  // namespace

std::wstring FormatDownloaded(uint64_t bytes) {
  if (bytes < kM) return WholeK(bytes);
  if (bytes < kG) return Narrow("%.1fM", static_cast<double>(bytes) / kM);
  return Narrow("%.1fG", static_cast<double>(bytes) / kG);
}

std::wstring FormatTotal(uint64_t bytes) {
  if (bytes < kG) return Narrow("%.1fM", static_cast<double>(bytes) / kM);
  return Narrow("%.2fG", static_cast<double>(bytes) / kG);
}

std::wstring FormatFileSize(uint64_t bytes) {
  if (bytes < kG) return Narrow("%.2fM", static_cast<double>(bytes) / kM);
  return Narrow("%.2fG", static_cast<double>(bytes) / kG);
}

std::wstring FormatSpeed(double bytesPerSecond) {
  if (bytesPerSecond < static_cast<double>(kM)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%dKb/s", static_cast<int>(bytesPerSecond / kK));
    return GbkToWide(buf);
  }
  return Narrow("%.1fMb/s", bytesPerSecond / kM);
}

std::wstring FormatTimeLeft(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return L"剩余:" + FormatWString(L"%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                                   static_cast<int>((seconds % 3600) / 60), static_cast<int>(seconds % 60));
}

int ProgressPercent(uint64_t total, uint64_t downloaded) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
}

std::wstring FailureText(const std::string& message) {
  auto has = [&](const char* s) { return message.find(s) != std::string::npos; };
  if (has("No space left") || has("File too large") || has("Disk quota")) return L"磁盘空间不足,请清理后继续下载";
  if (has("Permission denied") || has("Read-only file system") || has("Not a directory") ||
      has("cannot open the data file") || has("No such file"))
    return L"下载目录无法写入,请更换下载目录";
  return L"下载失败,请稍后重试";
}

std::wstring StartFailureText(int code) {
  switch (code) {
    case 400212: return L"账号暂停中,请恢复时间再使用";
    case 400107: return L"账户被禁用";
    case 400334: return L"账号已在另一台设备登录，请重新登录";
    case CDownTask::kNoRoom: return L"磁盘空间不足,请清理后继续下载";
    case CDownTask::kNoFile: return L"下载目录无法写入,请更换下载目录";
    default: return L"任务初始化失败";
  }
}

std::wstring TaskFolder(const std::wstring& folder, const std::wstring& configured, int gameId) {
  std::wstring base = !folder.empty() ? folder : configured;
  if (base.empty()) base = CDataCenter::GetInstance()->m_userSession.GetDataRoot() + L"download\\";
  if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
  return base + std::to_wstring(gameId);
}

}  // namespace vyu
