// Small types shared by the panes and windows of the acceleration page.
#pragma once
#include <string>

#include "ui/controls.h"

// One bound control of a pane: its name, the control and four integers whose use the pane
// gives (a choice box keeps -1 and its label button; a phase control keeps its phase).
struct ControlBinding {
  std::wstring name;
  ui::Control* control = nullptr;
  int v0 = -1;
  int v1 = 0;
  int v2 = 0;
  int v3 = 0;
  ui::Control* label = nullptr;
};

// The shared mouse-button-up handler of tab-like buttons: clears the sender's mouse-focused
// flag, so the button-up raises no click, and lets the event go on.
bool ResetSenderFlagHandler(ui::EventArgs* args);

// A list item built from a skin file: a new list-container element whose children come from
// the file (parsed once per file and kept). Never null.
ui::ListContainerElement* CreateListItemFromXml(const std::wstring& skin_path);
