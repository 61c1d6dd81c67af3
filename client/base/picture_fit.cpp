// Outside pictures fitted into their skin box (see picture_fit.h).
#include "base/picture_fit.h"

#include <algorithm>
#include <cmath>

#include "ui/control.h"
#include "ui/global_manager.h"

namespace {

// A control's fixed length in the skin's logical pixels (the kit keeps it scaled).
int LogicalLength(int scaled) {
  if (scaled <= 0) return 0;
  const int scale = ui::GlobalManager::GetDpiScale();
  if (!ui::GlobalManager::IsAdaptDpi() || scale <= 0 || scale == 100) return scaled;
  return ui::MulDiv(scaled, 100, scale);
}

}  // namespace

std::wstring FitPictureText(const std::wstring& file, int box_width, int box_height) {
  if (file.empty()) return file;
  // The name goes between quotes of a kind it does not hold (a Windows name holds no '"').
  wchar_t quote = file.find(L'\'') == std::wstring::npos ? L'\'' : L'"';
  if (file.find(quote) != std::wstring::npos) return file;
  if (box_width <= 0 || box_height <= 0) return file;
  std::shared_ptr<ui::ImageInfo> image = ui::GlobalManager::GetImage(file, std::wstring());
  if (!image || image->width <= 0 || image->height <= 0) return file;
  const double scale = std::min(static_cast<double>(box_width) / image->width,
                                static_cast<double>(box_height) / image->height);
  const int w = std::clamp(static_cast<int>(std::lround(image->width * scale)), 1, box_width);
  const int h = std::clamp(static_cast<int>(std::lround(image->height * scale)), 1, box_height);
  const int x = (box_width - w) / 2;
  const int y = (box_height - h) / 2;
  return L"file=" + std::wstring(1, quote) + file + quote + L" dest='" + std::to_wstring(x) + L"," +
         std::to_wstring(y) + L"," + std::to_wstring(x + w) + L"," + std::to_wstring(y + h) + L"'";
}

void SetFittedBkImage(ui::Control* control, const std::wstring& file) {
  if (!control) return;
  control->SetBkImage(FitPictureText(file, LogicalLength(control->GetFixedWidth()),
                                     LogicalLength(control->GetFixedHeight())));
}
