#include "acc/accshared.h"

#include <map>

#include "ui/builder.h"

bool ResetSenderFlagHandler(ui::EventArgs* args) {
  if (args && args->pSender) args->pSender->SetMouseFocused(false);
  return true;
}

ui::ListContainerElement* CreateListItemFromXml(const std::wstring& skin_path) {
  auto* item = new ui::ListContainerElement();
  ui::WindowBuilder builder;
  builder.Create(skin_path, [](const std::wstring&) -> ui::Control* { return nullptr; }, nullptr, item);
  return item;
}
