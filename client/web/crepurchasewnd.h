// CRepurchaseWnd: the repurchase web window ("standalone repurchase window", skin
// "recharge/repurchasewnd.xml"): the red-envelope page "redEnvelope.html" with the card-rebuy
// offer, shown at once at its load end; the page speaks "CallCplusRecharge". The skin has no
// close button: the page ends the window.
// UI thread only (see CWebWndBase).
#pragma once
#include "web/cwebwndbase.h"

class CRepurchaseWnd : public CWebWndBase {
 public:
  CRepurchaseWnd()
      : CWebWndBase(L"standalone repurchase window", L"recharge\\repurchasewnd.xml", L"recharge_cef_control",
                    L"CallCplusRecharge") {}
  void NativeExecuteCenter(const std::string& text) override;
};
