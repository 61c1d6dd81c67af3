// CRepurchaseWnd: the repurchase web window (placeholder page, see CWebWndBase). UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CRepurchaseWnd : public CWebWndBase {
 public:
  CRepurchaseWnd() : CWebWndBase(L"uiRepurchase") {}
};
