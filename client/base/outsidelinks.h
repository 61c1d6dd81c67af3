// Outside web pages of the main frame's menus and dialogs: their addresses (the hosts are
// settings that default to the service's web host) and the link-opening task.
//
// Only addresses that parse as http or https are ever handed to the shell; anything else (a
// file, a program, another scheme) is refused and logged. Any thread for the addresses; the
// opening task runs on THREAD_PROTO, bound weakly to the window that asked.
#pragma once
#include <string>

#include "nbase/callback.h"

struct OutsideLinkHosts {
  std::wstring chat = L"https://www.kestrun.com/";        // customer-service chat
  std::wstring survey = L"https://www.kestrun.com/";      // feedback survey
  std::wstring website = L"https://www.kestrun.com/";     // the product's web site
  std::wstring chat_group = L"https://www.kestrun.com/";  // the feedback chat group
  std::wstring chat_channel = L"1027";                    // the chat's four-digit channel
};

void SetOutsideLinkHosts(const OutsideLinkHosts& hosts);
OutsideLinkHosts GetOutsideLinkHosts();

std::wstring CustomerChatUrl();    // settings menu "kf_btn"
std::wstring SurveyUrl();          // "feed_back_btn"
std::wstring FeedbackChatUrl();    // the feedback window's chat page
std::wstring WebSiteUrl();         // about "gw_url", version-low window
std::wstring UserAgreementUrl();   // about "user_url"
std::wstring ChatGroupUrl();       // test tips "yes"

// True when the address is an http or https URL with a host.
bool IsWebLink(const std::wstring& url);
// Runs the shell's "open" verb on a web link now (false and nothing opened otherwise).
bool OpenWebLinkNow(const std::wstring& url, int show);
// Posts the opening to THREAD_PROTO, bound to `owner`'s weak flag (nothing once it is gone).
void PostOpenWebLink(nbase::SupportWeakCallback* owner, const std::wstring& url, int show);
