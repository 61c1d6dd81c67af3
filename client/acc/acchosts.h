// AccHosts: the host interfaces that a pane or popup of the acceleration page is built with
// (each may be null: the pane then does without that service). The host outlives the pane.
#pragma once
#include "acc/iaccpagehost.h"
#include "acc/iaccpopuphost.h"
#include "base/inavigationhost.h"
#include "base/iprompthost.h"

struct AccHosts {
  IPromptHost* prompt = nullptr;
  INavigationHost* nav = nullptr;
  IAccPageHost* page = nullptr;
  IAccPopupHost* popups = nullptr;
};
