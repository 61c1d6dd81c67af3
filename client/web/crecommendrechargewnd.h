// CRecommendRechargeWnd: the recommended-package web window ("standalone recommendrecharge
// window", skin "recharge/recommend_recharge.xml"): "RecommendedPackage.html", shown 180 ms after
// its load end while the main window is visible; the page speaks "CallCplusRecharge" and goes on
// to the recharge window.
// UI thread only (see CWebWndBase).
#pragma once
#include "web/cwebwndbase.h"

class CRecommendRechargeWnd : public CWebWndBase {
 public:
  CRecommendRechargeWnd()
      : CWebWndBase(L"standalone recommendrecharge window", L"recharge\\recommend_recharge.xml", L"recharge_cef_control",
                    L"CallCplusRecharge") {}
  void ShowStep() override;
  void NativeExecuteCenter(const std::string& text) override;
  int show_ms = 180;

 protected:
  void OnLoadEnd(int http_status) override;
  void OnCloseButton() override;
};
