#include "web/cloginwnd.h"

#include "base/string_util.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"

CLoginWnd::CLoginWnd() : CWebWndBase(L"uiLogin") {}

bool CLoginWnd::CreateLoginWnd(HWND owner) { return CreateWebWnd(owner, L"uiLogin", 0) != nullptr; }

std::string CLoginWnd::GetLoginUrl() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string query = "login.html?lang=zh_CN&src_channel=" + UrlEncode(WideToUtf8(dc->m_clientConfig.m_strChannel));
  m_strRemoteUrl = GetWebBaseUrl() + Utf8ToWide(query);
  return "http://127.0.0.1:10355/" + query;
}

void CLoginWnd::LoadBindPhonePage(const std::string& web_token) {
  m_bBindPhonePending = false;
  LoadURL(GetWebBaseUrl() + L"bindphone.html?account_token=" + Utf8ToWide(UrlEncode(web_token)));
}

void CLoginWnd::QrCodeReady() { ++m_qrHandOvers; }
