// CRealNameAuthorWnd: the real-name (verified account) web window (placeholder page, see CWebWndBase). UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CRealNameAuthorWnd : public CWebWndBase {
 public:
  CRealNameAuthorWnd() : CWebWndBase(L"uiRealNameAuthor") {}
};
