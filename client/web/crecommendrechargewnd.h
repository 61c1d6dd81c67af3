// CRecommendRechargeWnd: the recommended-package web window (placeholder page, see CWebWndBase). UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CRecommendRechargeWnd : public CWebWndBase {
 public:
  CRecommendRechargeWnd() : CWebWndBase(L"uiRecommendRecharge") {}
};
