#include "acc/ctoolwnds.h"

#include <commdlg.h>
#include <windows.h>
#include <win32/shellexec.h>

#include <cwctype>

#include "acc/ccurrentaccpane.h"
#include "base/logger.h"
#include "base/toast.h"
#include "datacenter/clogichelper.h"
#include "ui/timer_manager.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "base/cpromptwnd.h"

namespace {
constexpr DWORD kToolStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;

// The open-file dialog both windows use; true with `path` when a file was chosen.
bool ChooseFile(HWND owner, std::wstring& path) {
  wchar_t buffer[260] = {0};
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = L"所有文件\0*.*\0启动 Flie\0*.exe\0\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = 260;
  ofn.lpstrTitle = L"请选择一个文件";
  ofn.Flags = OFN_NODEREFERENCELINKS;
  if (!GetOpenFileNameW(&ofn)) return false;
  path = buffer;
  return true;
}

std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return L"";
  size_t e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::wstring LaunchAddressOf(int gameId) {
  GameInfo game;
  if (!CDataCenter::GetInstance()->m_userSession.FindGame(gameId, game)) return L"";
  const std::string& cfg = game.client_launch_config;
  size_t at = cfg.find("lauchurl=");
  if (at == std::string::npos) return L"";
  at += 9;
  size_t end = cfg.find("&#10;", at);
  return Utf8ToWide(cfg.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

bool IsLauncherAddress(const std::wstring& text) {
  size_t colon = text.find(L':');
  if (colon == std::wstring::npos || colon < 2) return false;
  // Scheme characters: a letter, then letters, digits, '+', '-' or '.' ("com.epicgames.launcher").
  for (size_t i = 0; i < colon; ++i) {
    wchar_t c = text[i];
    bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
    if (!letter && (i == 0 || !other)) return false;
  }
  if (ToUpperWString(text.substr(0, colon)) == L"FILE") return false;
  return text.find(L'\\') == std::wstring::npos;
}

std::wstring PlatformNameOf(const std::wstring& choice) {
  if (choice.find(L"com.epicgames.") != std::wstring::npos) return L"epic";
  size_t colon = choice.find(L':');
  return colon == std::wstring::npos ? choice : choice.substr(0, colon);
}

// --- start path window ----------------------------------------------------------------------

CSetStartGamePathWnd::CSetStartGamePathWnd(HWND owner, IAccPageHost* page) : m_owner(owner), m_page(page) {
  m_strClassName = L"uiGamePath";
}
void CSetStartGamePathWnd::InitWindow() {}

void CSetStartGamePathWnd::ShowWnd() {
  if (!GetHWND() && !Create(m_owner, m_strClassName.c_str(), kToolStyle, 0, false)) return;
  CenterWindow();
  ShowModalFake(m_owner);
  Init();
}

void CSetStartGamePathWnd::Init() {
  m_pEdit = dynamic_cast<ui::RichEdit*>(FindControl(L"game_path_edit"));
  if (auto* ok = FindControl(L"ok_btn")) ok->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnOk(a); }));
  if (auto* browse = FindControl(L"select_path_btn"))
    browse->AttachButtonDown(ToWeakCallback([this](ui::EventArgs*) {
      // The dialog runs its own loop: it opens from a task, not inside the click.
      PostTask(THREAD_UI, ToWeakCallback([this] { SelectDialog(); }));
      return true;
    }));
}

void CSetStartGamePathWnd::ShowGamePath(int gameId) {
  m_GameId = gameId;
  std::wstring path;
  CDataCenter::GetInstance()->m_clientConfig.GetGameStartPath(gameId, path);
  if (path.empty()) path = LaunchAddressOf(gameId);
  if (path.empty()) CDBHelper::GetGameStartPath(gameId, path);
  size_t cut = path.find(L"||");
  if (cut != std::wstring::npos) path.resize(cut);
  if (!m_pEdit) return;
  m_pEdit->SetText(path);
  m_Path = path;
}

void CSetStartGamePathWnd::SelectDialog() {
  KLOG_INFO(L"log\\umain.log") << L"CSetStartGamePathPane SelectDialog .";
  std::weak_ptr<nbase::WeakFlag> alive = GetWeakFlag();
  std::wstring path;
  if (!ChooseFile(GetHWND(), path)) path.clear();
  if (alive.expired()) return;
  KLOG_INFO(L"log\\umain.log") << L"CSetStartGamePathPane SelectDialog path" << L"---" << path;
  if (m_pEdit) m_pEdit->SetText(path);
  m_Path = path;
}

bool CSetStartGamePathWnd::OnOk(ui::EventArgs*) {
  // What the box shows is what the user means: a typed path counts as much as a chosen one.
  std::wstring text = Trim(m_pEdit ? m_pEdit->GetText() : m_Path);
  if (text.empty()) {
    MessageBoxW(GetHWND(), L"请指定一个有效的游戏平台\\游戏文件路径", L"Kestrun加速器", MB_OK);
    return true;
  }
  m_Path = text;
  int gameId = m_GameId;
  if (m_page) gameId = m_page->CurrentGameId();
  SaveGamePath(gameId, m_Path);
  Close(1);
  return true;
}

bool CSetStartGamePathWnd::SaveGamePath(int gameId, const std::wstring& path) {
  ClientConfig& cfg = CDataCenter::GetInstance()->m_clientConfig;
  std::lock_guard<std::mutex> lock(cfg.Lock());
  // Queued to the store's writer: the window closes without waiting for the file's lock.
  cfg.WriteKey(cfg.m_strStartPathFile, L"Start_Path", L"path_" + std::to_wstring(gameId), path);
  return true;
}

// --- launch platform window -----------------------------------------------------------------

CPlatformListWnd::CPlatformListWnd(HWND owner, IPromptHost* prompt, const std::vector<std::wstring>& launches, int gameId)
    : m_Launches(launches), m_GameId(gameId), m_owner(owner), m_prompt(prompt) {
  m_strClassName = L"uiPlatformList";
}
void CPlatformListWnd::InitWindow() {}

void CPlatformListWnd::ShowWnd() {
  if (!GetHWND() && !Create(m_owner, m_strClassName.c_str(), kToolStyle, 0, false)) return;
  CenterWindow();
  FillPlatforms();
  ShowModalFake(m_owner);
  if (auto* ok = FindControl(L"ok_btn")) ok->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnOk(a); }));
  if (auto* sel = FindControl(L"select_path"))
    sel->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnSelectPath(a); }));
}

void CPlatformListWnd::FillPlatforms() {
  if (m_Launches.size() < 2) return;
  for (size_t i = 1; i <= 4 && i <= m_Launches.size(); ++i) {
    std::wstring n = std::to_wstring(i);
    auto* box = dynamic_cast<ui::Box*>(FindControl(L"box_" + n));
    if (box) box->SetVisible(true);
    std::wstring name = PlatformNameOf(m_Launches[i - 1]);
    auto* btn = dynamic_cast<ui::Box*>(FindControl(L"plat_" + n));
    if (!btn) continue;
    if (i == 1) {
      ui::EventArgs a;
      a.pSender = btn;
      OnSelectPlatform(&a);
    }
    btn->SetVisible(true);
    btn->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnSelectPlatform(a); }));
    if (auto* img = btn->FindSubControl(L"plat_image")) img->SetBkImage(L"platform_icon/" + name + L".png");
    if (box)
      if (auto* label = dynamic_cast<ui::Label*>(box->FindSubControl(L"plat_name"))) label->SetText(name);
  }
}

void CPlatformListWnd::ShowPath() {
  if (auto* l = dynamic_cast<ui::Label*>(FindControl(L"game_path"))) {
    l->SetText(m_CurPath);
    l->SetToolTipText(m_CurPath);
  }
}

bool CPlatformListWnd::OnSelectPlatform(ui::EventArgs* args) {
  std::wstring sender = args && args->pSender ? args->pSender->GetName() : L"";
  for (size_t i = 1; i <= 4; ++i) {
    ui::Control* btn = FindControl(L"plat_" + std::to_wstring(i));
    if (!btn) continue;
    if (btn->GetName() == sender) {
      btn->SetBkImage(L"platform_icon/select.png");
      if (m_GameId != 1904 && i <= m_Launches.size()) {
        m_CurPath = m_Launches[i - 1];
        m_PathIsFile = false;
        ShowPath();
      }
    } else {
      btn->SetBkImage(L"platform_icon/unselect.png");
    }
  }
  return true;
}

bool CPlatformListWnd::OnSelectPath(ui::EventArgs*) {
  std::weak_ptr<nbase::WeakFlag> alive = GetWeakFlag();
  std::wstring path;
  bool chosen = ChooseFile(GetHWND(), path);
  if (alive.expired() || !chosen) return true;
  m_CurPath = path;
  m_PathIsFile = true;
  ShowPath();
  return true;
}

bool CPlatformListWnd::OnOk(ui::EventArgs*) {
  // The task keeps copies only: the window closes right after and must not take the launch
  // with it.
  std::wstring path = m_CurPath;
  bool is_file = m_PathIsFile;
  HWND parent = m_prompt ? m_prompt->OwnerWindow() : m_owner;
  PostTask(THREAD_UI, [path, is_file, parent] {
    if (path.empty()) return;
    // A text from the game library goes to the shell only as a launcher address; a file the
    // user chose is opened as that file.
    if (!is_file && !IsLauncherAddress(path)) {
      KLOG_INFO(L"log\\umain.log") << L"CPlatformListWnd refused launch text " << path;
      return;
    }
    ShellExecuteW(parent, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  });
  Close(1);
  return true;
}

// --- network repair tool -------------------------------------------------------------------

const char CRepairToolWnd::kResolvers[] = "114.114.114.114,223.5.5.5,119.29.29.29,180.76.76.76";

namespace {
const wchar_t* const kDnsTexts[4] = {L"DNS(电信)", L"DNS(阿里云)", L"DNS(腾讯)", L"DNS(百度)"};
// System programs are started by their own paths, never through a command interpreter, and
// write nothing into the current folder.
const wchar_t kNetshPath[] = L"C:\\Windows\\System32\\netsh.exe";
const wchar_t kIpconfigPath[] = L"C:\\Windows\\System32\\ipconfig.exe";

std::wstring ProgramFolder() {
  wchar_t self[260] = {0};
  GetModuleFileNameW(nullptr, self, 260);
  std::wstring path = self;
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}
}  // namespace

CRepairToolWnd::CRepairToolWnd(HWND owner, const std::wstring& id, IAccPageHost* page) : m_owner(owner), m_id(id), m_page(page) {
  m_strClassName = id;
}
void CRepairToolWnd::InitWindow() {}

bool CRepairToolWnd::Accelerating() const {
  return m_page && m_page->IsAccelerating();
}

void CRepairToolWnd::InitDnsChoices() {
  if (!Create(m_owner, m_id.c_str(), kToolStyle, 0)) return;
  ClientConfig& cfg = CDataCenter::GetInstance()->m_clientConfig;
  {
    std::lock_guard<std::mutex> lock(cfg.Lock());
    const std::wstring text = cfg.ReadKey(cfg.m_strSettingFile, L"Setting_Info", L"dnsinfo").substr(0, 31);
    m_DnsChoice = !text.empty() ? (int)wcstol(text.c_str(), nullptr, 10) : -1;
  }
  if (auto* combo = dynamic_cast<ui::Combo*>(FindControl(L"dns_combo"))) {
    for (int i = 0; i < 4; ++i) {
      ui::ListContainerElement* item = CreateListItemFromXml(L"qzf\\mainpopdialog_xml\\combo_item.xml");
      if (!item) continue;
      item->SetClass(L"listitem");
      item->SetName(std::to_wstring(i));
      item->SetFixedHeight(30);
      item->SetBkColor(L"my_color363642");
      item->SetStateColor(ui::kControlStateNormal, L"my_color363642");
      item->SetStateColor(ui::kControlStateHot, L"my_color41414e");
      item->SetTextPadding(ui::UiRect(6, 0, 6, 0));
      item->SetText(kDnsTexts[i]);
      item->SetStateTextColor(ui::kControlStateNormal, L"white");
      item->SetFont(L"system_11");
      combo->Add(item);
    }
    combo->SelectItem(m_DnsChoice >= 0 && m_DnsChoice <= 3 ? m_DnsChoice : 0, false);
    combo->AttachSelect(ToWeakCallback([this](ui::EventArgs* a) { return OnDnsSelect(a); }));
  }
  ui::UiRect base = ui::Screen::GetWorkArea();
  ui::Window* owner = ui::Window::FromHWND(m_owner);
  if (owner && !owner->IsMinimized()) base = owner->GetWindowRect();
  ui::UiRect rc = GetWindowRect();
  int w = rc.GetWidth(), h = rc.GetHeight();
  rc.left = base.left + 200;
  rc.top = base.top + 73;
  rc.right = rc.left + w;
  rc.bottom = rc.top + h;
  SetPos(rc, false, SWP_NOSIZE | SWP_NOZORDER);
  ShowModalFake(m_owner);
  // The buttons need no handler of their own: every click of the window reaches OnButtonClick
  // once, through the window base's click handling, which this window overrides (a handler on
  // the buttons too would run each action twice).
}

bool CRepairToolWnd::OnDnsSelect(ui::EventArgs*) {
  auto* combo = dynamic_cast<ui::Combo*>(FindControl(L"dns_combo"));
  if (combo && combo->GetCurSel() != m_DnsChoice)
    if (auto* b = FindControl(L"set_dns")) b->SetEnabled(true);
  return true;
}

void CRepairToolWnd::Animate(const wchar_t* cartoon, const wchar_t* row) {
  ui::Control* c = FindControl(cartoon);
  if (!c) return;
  PlayFrames(c, L"", L"repair_tool_icon/frames.png");
  if (ui::Control* r = FindControl(row)) PlayFrames1(r, L"", L"repair_tool_icon/bk_frames.png");
}

bool CRepairToolWnd::OnButtonClick(ui::EventArgs* args) {
  std::wstring name = args && args->pSender ? args->pSender->GetName() : L"";
  if (name == L"net_repair") {
    if (Accelerating()) {
      ShowModalPromptOver(GetHWND(), L"当前加速中，请先停止加速再修复！", L"确定");
      return false;
    }
    if (m_Busy) return true;
    if (auto* close = FindControl(L"closebtn")) close->SetEnabled(false);
    m_Busy = true;
    Animate(L"repiar_cartoon", L"repair_dev");
    std::wstring mendrick = ProgramFolder() + L"Mendrick.exe";
    PostTask(THREAD_PROTO, ToWeakCallback([mendrick] {
      ShellExecuteW(nullptr, L"open", mendrick.c_str(), nullptr, nullptr, SW_HIDE);
      ShellExecuteW(nullptr, L"open", kNetshPath, L"winsock reset catalog", nullptr, SW_HIDE);
    }));
    PostTask(THREAD_ENGIN, ToWeakCallback([this] {
      CDataCenter::GetInstance()->m_engineLogicHelper.Mendrick();
      PostTask(THREAD_UI, ToWeakCallback([this] {
        if (auto* close = FindControl(L"closebtn")) close->SetEnabled(true);
      }));
    }));
    return true;
  }
  if (name == L"clear_buf") {
    if (m_Busy) return true;
    m_Busy = true;
    Animate(L"clear_cartoon", L"clear_dev");
    PostTask(THREAD_PROTO, ToWeakCallback([] {
      ShellExecuteW(nullptr, L"open", kIpconfigPath, L"/flushdns", nullptr, SW_HIDE);
    }));
    return true;
  }
  if (name == L"net_card_repair") {
    if (m_Busy) return true;
    m_Busy = true;
    Animate(L"net_cartoon", L"net_dev");
    return true;
  }
  if (name == L"set_dns") {
    ApplyDns();
    return true;
  }
  // Any other control ("closebtn" of the title bar): the window base's handling.
  return UIWndBase::OnButtonClick(args);
}

void CRepairToolWnd::ApplyDns() {
  if (Accelerating()) {
    ShowModalPromptOver(GetHWND(), L"当前加速中，请先停止加速再修复！", L"确定");
    return;
  }
  if (m_Busy) return;
  auto* combo = dynamic_cast<ui::Combo*>(FindControl(L"dns_combo"));
  if (!combo) return;
  std::vector<std::string> parts;
  std::string list = kResolvers;
  for (size_t at = 0;;) {
    size_t comma = list.find(',', at);
    parts.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  const int sel = combo->GetCurSel();
  if (sel < 0 || sel >= (int)parts.size()) return;
  // The adapters' settings are registry writes under the registry's lock between processes: made
  // on the Proto thread, with the window busy (and "启用" shown pending) until the answer is back.
  const std::string server = parts[sel];
  const bool started = m_dnsCall.Start(
      this, FindControl(L"set_dns"), [server] { return CLogicHelper::SetAdapterDns(server); },
      [this, sel](bool written) {
        m_Busy = false;
        // The choice is kept only once an adapter took it.
        if (written) {
          CDataCenter::GetInstance()->m_clientConfig.SetDnsInfo(sel);
          nim_comp::Toast::ShowMessage(L"DNS已经修复成功！", 3000, GetHWND());
        } else {
          nim_comp::Toast::ShowMessage(L"DNS修复失败,请稍后重试", 3000, GetHWND());
        }
      });
  m_Busy = started;
}

void CRepairToolWnd::PlayFrames(ui::Control* c, const std::wstring& dest, const std::wstring& image) {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: PlayFrames ";
  if (!c) return;
  c->SetVisible(true);
  ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_cartoonFlag.GetWeakFlag(), ToWeakCallback([this, c, dest, image] { OnImage(c, 14, 100, dest, image); }),
      frame_period_ms, 25);
}

void CRepairToolWnd::PlayFrames1(ui::Control* c, const std::wstring& dest, const std::wstring& image) {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: PlayFrames1 ";
  if (!c) return;
  c->SetVisible(true);
  ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_sweepFlag.GetWeakFlag(), ToWeakCallback([this, c, dest, image] { OnImage1(c, 23, 100, dest, image); }),
      frame_period_ms, 27);
}

void CRepairToolWnd::OnImage(ui::Control* c, int width, int height, const std::wstring& dest, const std::wstring& image) {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: OnImage ";
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: OnImage param" << width << L"-" << height << L"-" << dest << L"-" << image;
  m_CartoonHeight = height;
  if (!c) return;
  c->SetVisible(true);
  // Without a destination the frame fills the control: an empty "dest" is left out (the kit
  // refuses an empty rectangle and would draw nothing).
  c->SetBkImage(L"file='" + image + L"' " + (dest.empty() ? L"" : L"dest ='" + dest + L"' ") + L"source ='" +
                std::to_wstring(m_CartoonLeft) + L",0," + std::to_wstring(m_CartoonRight) + L"," +
                std::to_wstring(m_CartoonHeight) + L"'");
  m_CartoonLeft = m_CartoonRight;
  if (m_CartoonRight == 350) StopFrames();
  m_CartoonRight += width;
}

void CRepairToolWnd::StopFrames() {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: StopFrames ";
  m_cartoonFlag.Cancel();
  m_CartoonLeft = 0;
  m_Busy = false;
  m_CartoonRight = 0;
}

void CRepairToolWnd::OnImage1(ui::Control* c, int step, int height, const std::wstring& dest, const std::wstring& image) {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: OnImage ";
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: OnImage param" << step << L"-" << height << L"-" << dest << L"-" << image;
  m_SweepHeight = height;
  if (!c) return;
  c->SetVisible(true);
  std::wstring rect = std::to_wstring(m_SweepLeft) + L",0," + std::to_wstring(m_SweepRight) + L"," + std::to_wstring(height);
  c->SetBkImage(L"file='" + image + L"' " + L"dest='" + rect + L"' " + L"source ='" + rect + L"'");
  if (m_SweepRight > 575) StopFrames1(c);
  m_SweepRight += step;
}

void CRepairToolWnd::StopFrames1(ui::Control* c) {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: StopFrames ";
  m_SweepLeft = 0;
  m_SweepRight = 0;
  m_Busy = false;
  m_sweepFlag.Cancel();
  if (c) c->SetBkImage(L"file='repair_tool_icon/bk_frames.png' source ='0,0,0,100'");
}

LRESULT CRepairToolWnd::OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) {
  if (m_Busy) {
    m_cartoonFlag.Cancel();
    m_sweepFlag.Cancel();
  }
  return UIWndBase::OnClose(msg, wp, lp, handled);
}
