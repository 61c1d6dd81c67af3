// CNoRealNameAuthorWnd: the real-name verification web window (placeholder page, see CWebWndBase). UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CNoRealNameAuthorWnd : public CWebWndBase {
 public:
  CNoRealNameAuthorWnd() : CWebWndBase(L"uiNoRealNameAuthor") {}
};
