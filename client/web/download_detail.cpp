#include "web/download_detail.h"

#include <windows.h>
#include <win32/debug.h>
#include <win32/file.h>
#include <win32/shellexec.h>

#include <win32/codepage.h>
#include <win32/paths.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>

#include "acc/accshared.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "support/cdowntask.h"
#include "ui/builder.h"
#include "ui/timer_manager.h"

namespace vyu {

namespace {

const wchar_t kMainLog[] = L"log\\umain.log";

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The entries and what a task's report needs, shared weakly with the tasks' callbacks.
struct DownloadListCore {
  std::mutex mutex;
  std::vector<DownloadItem> items;
  std::function<int64_t()> steadyMs;
  std::function<int64_t()> steadyNs;
  int64_t throttleMs = 1000;
  CDownTaskMgr* mgr = nullptr;
  CDownloadDetail* detail = nullptr;             // used only on the UI thread, after `alive`
  std::weak_ptr<nbase::WeakFlag> alive;
  int64_t hideDelayMs = 1000;

  DownloadItem* Find(const std::wstring& idText) {
    for (DownloadItem& e : items)
      if (e.gameIdText == idText) return &e;
    return nullptr;
  }
  void Post(std::function<void(CDownloadDetail*)> step, int64_t delayMs = 0) {
    auto flag = alive;
    CDownloadDetail* d = detail;
    nbase::StdClosure run = [flag, d, step] {
      if (!flag.expired()) step(d);
    };
    if (delayMs > 0)
      PostDelayedTask(THREAD_UI, run, delayMs);
    else
      PostTask(THREAD_UI, run);
  }
  static void Report(const std::shared_ptr<DownloadListCore>& core, unsigned int state, const std::string& message,
                     uint64_t fileSize, int gameId, const std::wstring& name);
};

void DownloadListCore::Report(const std::shared_ptr<DownloadListCore>& core, unsigned int state,
                              const std::string& message, uint64_t fileSize, int gameId, const std::wstring& name) {
  const std::wstring idText = std::to_wstring(gameId);
  if (state == 1) return;
  if (state == 2) {
    // The clocks are read under the mutex: SetClocks replaces them under it.
    std::lock_guard<std::mutex> lock(core->mutex);
    const int64_t now = core->steadyMs();
    DownloadItem* e = core->Find(idText);
    if (!e) return;
    if (now - e->lastSampleMs <= core->throttleMs) return;  // one sample a second at most
    std::shared_ptr<CDownTask> task = core->mgr->FindTask(gameId);
    if (!task) return;
    uint64_t total = 0, down = 0;
    task->GetProgress(total, down);
    const int percent = ProgressPercent(total, down);
    uint64_t sampleSize = 0;
    int64_t sampleNs = 0;
    task->GetSpeedSample(sampleSize, sampleNs);
    const int64_t nowNs = core->steadyNs();
    const int64_t elapsedMs = (nowNs - sampleNs) / 1000000;
    double speed = 0;
    int64_t left = 0;
    if (elapsedMs > 0) {
      const uint64_t moved = down > sampleSize ? down - sampleSize : 0;
      speed = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsedMs);
      if (speed > 0) left = static_cast<int64_t>(static_cast<double>(total > down ? total - down : 0) / speed);
      task->SetSpeedSample(down, nowNs);
    }
    e->sizeText = FormatDownloaded(down) + L"/" + FormatTotal(total);
    e->progress = percent;
    e->totalBytes = total;
    e->timeLeftText = FormatTimeLeft(left);
    e->speedText = FormatSpeed(speed);
    e->lastSampleMs = now;
    ++e->progressPosts;
    DownloadItem copy = *e;
    core->Post([copy](CDownloadDetail* d) { d->UpdateItemControls(copy); });
    return;
  }
  if (state == 4) {
    std::lock_guard<std::mutex> lock(core->mutex);
    DownloadItem* e = core->Find(idText);
    if (!e) return;
    const bool wasFinished = e->state == 4;
    e->totalBytes = fileSize;
    e->sizeText = FormatFileSize(fileSize) + L"/" + FormatFileSize(fileSize);
    e->progress = 100;
    e->state = 4;
    e->groupFlag = L"1";
    e->timeLeftText = FormatTimeLeft(0);
    DownloadItem copy = *e;
    core->Post([copy, wasFinished](CDownloadDetail* d) { d->OnCompleted(copy, wasFinished); });
    core->Post(
        [copy](CDownloadDetail*) {
          const std::wstring td = copy.filePath + L".td";
          const DWORD attrs = GetFileAttributesW(td.c_str());
          if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_HIDDEN))
            SetFileAttributesW(td.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN);
        },
        core->hideDelayMs);
    KLOG_ERROR(kMainLog) << "CDownloadDetail::AddDownloadTask: download suc.  " << WideToUtf8(name);
    return;
  }
  // A failure: the entry stops as paused, keeping its data and state file; "start" resumes it.
  std::lock_guard<std::mutex> lock(core->mutex);
  DownloadItem* e = core->Find(idText);
  if (!e || e->state == 4) return;
  e->state = 3;
  e->speedText = L"-Mb/s";
  e->timeLeftText = L"下载失败";
  DownloadItem copy = *e;
  const std::wstring text = FailureText(message);
  core->Post([copy, text](CDownloadDetail* d) { d->OnFailed(copy, text); });
}

CDownloadDetail::CDownloadDetail(const AccHosts& hosts, CDownTaskMgr* mgr)
    : m_hosts(hosts), m_mgr(mgr ? mgr : &CDataCenter::GetInstance()->m_downTaskMgr),
      m_core(std::make_shared<DownloadListCore>()) {
  m_core->mgr = m_mgr;
  m_core->detail = this;
  m_core->alive = GetWeakFlag();
  SetClocks(nullptr, nullptr, nullptr);
}

CDownloadDetail::~CDownloadDetail() {
  // A worker's report reads the pointer under the mutex when it posts.
  std::lock_guard<std::mutex> lock(m_core->mutex);
  m_core->detail = nullptr;
}

void CDownloadDetail::SetClocks(std::function<int64_t()> seconds, std::function<int64_t()> steadyMs,
                                std::function<int64_t()> steadyNs) {
  m_seconds = seconds ? std::move(seconds) : [] { return static_cast<int64_t>(_time64(nullptr)); };
  std::lock_guard<std::mutex> lock(m_core->mutex);
  m_core->steadyNs = steadyNs ? std::move(steadyNs) : [] { return SteadyNs(); };
  m_core->steadyMs = steadyMs ? std::move(steadyMs) : [] { return SteadyNs() / 1000000; };
}

bool CDownloadDetail::Build() {
  ui::WindowBuilder builder;
  if (!builder.Create(L"qzf\\download\\downloaddetail.xml", [](const std::wstring&) -> ui::Control* { return nullptr; },
                      nullptr, this))
    return false;
  m_none = dynamic_cast<ui::Box*>(FindSubControl(L"download_none"));
  m_list = dynamic_cast<ui::ListBox*>(FindSubControl(L"download_list"));
  m_downloadingBtn = dynamic_cast<ui::Button*>(FindSubControl(L"downloading"));
  m_downloadedBtn = dynamic_cast<ui::Button*>(FindSubControl(L"downloaded"));
  for (ui::Button* b : {m_downloadingBtn, m_downloadedBtn}) {
    if (!b) continue;
    b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) {
      SwitchGroup(a->pSender->GetName());
      return true;
    }));
  }
  if (ui::Control* to = FindSubControl(L"todownload")) {
    to->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (on_to_download) on_to_download();
      return true;
    }));
  }
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->hideDelayMs = hide_state_delay_ms;
  }
  RestoreEntries();
  ui::TimerManager::GetInstance()->AddCancelableTimer(GetWeakFlag(), [this] { SampleAll(); },
                                                      static_cast<UINT>(sample_interval_ms),
                                                      ui::TimerManager::kRepeatForever);
  UpdateGroupCounts();
  InitAsGroup(0);
  return m_none && m_list && m_downloadingBtn && m_downloadedBtn;
}

void CDownloadDetail::RestoreEntries() {
  if (m_mgr->Tasks().empty()) m_mgr->LoadTaskList();
  for (const std::shared_ptr<CDownTask>& task : m_mgr->Tasks()) {
    const int gameId = task->GetGameId();
    const std::wstring idText = std::to_wstring(gameId);
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      if (m_core->Find(idText)) continue;
    }
    std::wstring name;
    uint64_t total = 0, down = 0;
    task->GetProgress(total, down);
    // The state file keeps the name in code page 936 inside JSON, which does not read back
    // reliably: the library's title is taken when the game is known.
    GameInfo game;
    name = CDataCenter::GetInstance()->m_userSession.FindGame(gameId, game) ? game.title : task->GetName();
    std::wstring path = win32::AnsiToWide(task->GetPath());
    std::weak_ptr<DownloadListCore> weak = m_core;
    task->SetCallback([weak, name](unsigned int state, std::string message, uint64_t size, int id) {
      if (std::shared_ptr<DownloadListCore> core = weak.lock())
        DownloadListCore::Report(core, state, message, size, id, name);
    });
    DownloadItem e;
    e.name = name;
    e.gameIdText = idText;
    e.filePath = path;
    e.totalBytes = total;
    if (task->GetStatus() == 4) {
      e.state = 4;
      e.groupFlag = L"1";
      e.progress = 100;
      e.sizeText = FormatFileSize(total) + L"/" + FormatFileSize(total);
      ++m_downloadedCount;
    } else {
      e.state = 3;  // back paused: "start" resumes it
      e.progress = ProgressPercent(total, down);
      e.sizeText = FormatDownloaded(down) + L"/" + FormatTotal(total);
      ++m_downloadingCount;
    }
    std::lock_guard<std::mutex> lock(m_core->mutex);
    e.lastSampleMs = m_core->steadyMs();
    m_core->items.push_back(e);
  }
}

void CDownloadDetail::SampleAll() {
  std::vector<std::pair<int, std::wstring>> running;
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    for (const DownloadItem& e : m_core->items)
      if (e.state == 2) running.emplace_back(static_cast<int>(wcstol(e.gameIdText.c_str(), nullptr, 10)), e.name);
  }
  for (const auto& [gameId, name] : running) {
    std::shared_ptr<CDownTask> task = m_mgr->FindTask(gameId);
    if (task && !task->IsStopped() && task->GetStatus() == 2)
      DownloadListCore::Report(m_core, 2, "", 0, gameId, name);
  }
}

std::vector<DownloadItem> CDownloadDetail::Items() const {
  std::lock_guard<std::mutex> lock(m_core->mutex);
  return m_core->items;
}

void CDownloadDetail::Toast(const std::wstring& text) {
  if (m_hosts.prompt) m_hosts.prompt->ShowToast(L"", text);
}

void CDownloadDetail::PostUi(std::function<void()> step, int64_t delay_ms) {
  auto closure = ToWeakCallback([step] { step(); });
  if (delay_ms > 0)
    PostDelayedTask(THREAD_UI, closure, delay_ms);
  else
    PostTask(THREAD_UI, closure);
}

namespace {
void SetLabel(ui::Control* root, const wchar_t* name, const std::wstring& text) {
  if (auto* l = dynamic_cast<ui::Label*>(root->FindSubControl(name))) l->SetText(text);
}
}  // namespace

void CDownloadDetail::InitAsGroup(int group) {
  KLOG_INFO(kMainLog) << " CDownloadDetail::InitAsGroup ---> ";
  if (!m_list || !m_none) return;
  std::vector<DownloadItem> items = Items();
  m_none->SetVisible(items.empty());
  m_list->SetVisible(!items.empty());
  m_list->RemoveAll();
  int listed = 0;
  const wchar_t* flag = group == 0 ? L"0" : L"1";
  for (const DownloadItem& e : items) {
    if (e.groupFlag != flag) continue;
    ui::ListContainerElement* item =
        CreateListItemFromXml(group == 0 ? L"qzf\\download\\download_item.xml" : L"qzf\\download\\downloaded_item.xml");
    const std::vector<const wchar_t*> buttons =
        group == 0 ? std::vector<const wchar_t*>{L"pause", L"start", L"openfolder", L"remove_ing"}
                   : std::vector<const wchar_t*>{L"openfile", L"openfolder", L"remove_ed"};
    for (const wchar_t* name : buttons) {
      if (ui::Control* b = item->FindSubControl(name))
        b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnItemClick(a); }));
    }
    if (group == 0) {
      const bool paused = e.state == 3;
      if (ui::Control* p = item->FindSubControl(L"pause")) p->SetVisible(!paused);
      if (ui::Control* s = item->FindSubControl(L"start")) s->SetVisible(paused);
      SetLabel(item, L"timeleft", e.timeLeftText);
      SetLabel(item, L"speed", e.speedText);
    }
    SetLabel(item, L"filename", e.name);
    SetLabel(item, L"filesize", e.sizeText);
    SetLabel(item, L"gameid", e.gameIdText);
    if (auto* bar = dynamic_cast<ui::Progress*>(item->FindSubControl(L"progress"))) bar->SetValue(group == 0 ? e.progress : 100);
    m_list->Add(item);
    ++listed;
  }
  if (listed == 0) {
    m_none->SetVisible(true);
    m_list->SetVisible(false);
  }
  KLOG_INFO(kMainLog) << " CDownloadDetail::InitAsGroup <--- ";
}

void CDownloadDetail::ShowGroup(const std::wstring& name) {
  if (name == L"downloaded") {
    m_currentGroup = name;
    InitAsGroup(1);
  } else if (name == L"downloading") {
    m_currentGroup = name;
    InitAsGroup(0);
  }
}

void CDownloadDetail::SwitchGroup(const std::wstring& name) {
  if (m_downloadingBtn && m_downloadedBtn) {
    const bool ing = name == L"downloading";
    m_downloadingBtn->SetAttribute(L"normaltextcolor", ing ? L"my_color00FFDC" : L"white");
    m_downloadedBtn->SetAttribute(L"normaltextcolor", ing ? L"white" : L"my_color00FFDC");
  }
  ShowGroup(name);
}

void CDownloadDetail::UpdateGroupCounts() {
  if (m_downloadingBtn) m_downloadingBtn->SetText(FormatWString(L"下载中(%d)", m_downloadingCount));
  if (m_downloadedBtn) m_downloadedBtn->SetText(FormatWString(L"已下载(%d)", m_downloadedCount));
}

void CDownloadDetail::SetItemState(const std::wstring& idText, int32_t state, bool all) {
  std::lock_guard<std::mutex> lock(m_core->mutex);
  for (DownloadItem& e : m_core->items) {
    // A finished download stays finished: a pause or start click that crossed the report of
    // its last chunk (the move to the downloaded group is still on its way) changes nothing.
    if (e.state == 4) continue;
    if (all ? e.groupFlag == L"0" : e.gameIdText == idText) e.state = state;
  }
}

void CDownloadDetail::AddItem(const std::wstring& name, const std::wstring& idText, const std::wstring& path) {
  DownloadItem e;
  e.name = name;
  e.gameIdText = idText;
  e.filePath = path;
  std::lock_guard<std::mutex> lock(m_core->mutex);
  e.lastSampleMs = m_core->steadyMs();
  m_core->items.push_back(e);
}

void CDownloadDetail::UpdateItemControls(DownloadItem entry) {
  OutputDebugStringA("UpdateProgress  -----------------0");
  if (!m_list) return;
  for (size_t i = 0; i < m_list->GetCount(); ++i) {
    ui::Control* item = m_list->GetItemAt(i);
    auto* id = dynamic_cast<ui::Label*>(item->FindSubControl(L"gameid"));
    if (!id || id->GetText() != entry.gameIdText) continue;
    if (auto* bar = dynamic_cast<ui::Progress*>(item->FindSubControl(L"progress"))) {
      bar->SetValue(entry.progress);
      bar->Invalidate();
    }
    SetLabel(item, L"filesize", entry.sizeText);
    SetLabel(item, L"speed", entry.speedText);
    SetLabel(item, L"timeleft", entry.timeLeftText);
    break;
  }
}

void CDownloadDetail::OnCompleted(const DownloadItem& entry, bool wasFinished) {
  UpdateItemControls(entry);
  if (!wasFinished) {
    --m_downloadingCount;
    ++m_downloadedCount;
  }
  InitAsGroup(m_currentGroup == L"downloaded" ? 1 : 0);
  UpdateGroupCounts();
}

void CDownloadDetail::OnFailed(const DownloadItem& entry, const std::wstring& text) {
  InitAsGroup(m_currentGroup == L"downloaded" ? 1 : 0);
  UpdateItemControls(entry);
  Toast(text);
}

void CDownloadDetail::Resume(const std::shared_ptr<CDownTask>& task) {
  if (!task) return;
  uint64_t total = 0, down = 0;
  task->GetProgress(total, down);
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    now = m_core->steadyNs();
  }
  task->SetSpeedSample(down, now);  // the speed of a resumed task counts from the resume
  task->Resume();
}

void CDownloadDetail::RemoveEntry(const std::wstring& idText, int group) {
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto& items = m_core->items;
    items.erase(std::remove_if(items.begin(), items.end(), [&](const DownloadItem& e) { return e.gameIdText == idText; }),
                items.end());
  }
  InitAsGroup(group);
  if (group == 0)
    --m_downloadingCount;
  else
    --m_downloadedCount;
  UpdateGroupCounts();
}

bool CDownloadDetail::OnItemClick(ui::EventArgs* args) {
  ui::Control* sender = args ? args->pSender : nullptr;
  if (!sender || !sender->GetParent()) return true;
  const std::wstring button = sender->GetName();
  ui::Box* box = sender->GetParent();
  auto* idLabel = dynamic_cast<ui::Label*>(box->FindSubControl(L"gameid"));
  const std::wstring idText = idLabel ? idLabel->GetText() : L"";
  const int gameId = static_cast<int>(wcstol(idText.c_str(), nullptr, 10));
  std::optional<DownloadItem> entry;
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (DownloadItem* e = m_core->Find(idText)) entry = *e;
  }
  std::shared_ptr<CDownTask> task = m_mgr->FindTask(gameId);
  auto* nameLabel = dynamic_cast<ui::Label*>(box->FindSubControl(L"filename"));
  const std::wstring fileName = nameLabel ? nameLabel->GetText() : L"";

  if (button == L"pause") {
    if (task) task->Pause();
    sender->SetVisible(false);
    if (ui::Control* s = box->FindSubControl(L"start")) s->SetVisible(true);
    SetItemState(idText, 3, false);
    return true;
  }
  if (button == L"start") {
    CDataCenter* dc = CDataCenter::GetInstance();
    if (!dc->m_userMgr.m_bLogin) {
      if (m_hosts.nav) m_hosts.nav->ShowLoginWnd(false);
      return false;
    }
    int64_t left;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      left = dc->m_userSession.m_expiredTime.expiry_moment - static_cast<int64_t>(_time64(nullptr));
    }
    if (left <= 0) {
      Toast(L"时长不足,请充值");
      return false;
    }
    if (entry && !PathFileExistsW(entry->filePath.c_str())) {
      Toast(L"文件已经被删除,请重新下载");
      CDownTaskMgr* mgr = m_mgr;
      PostTask(THREAD_PROTO, ToWeakCallback([mgr, gameId] {
                 if (std::shared_ptr<CDownTask> t = mgr->FindTask(gameId)) {
                   t->Pause();
                   mgr->RemoveTask(t, true);
                 }
               }));
      RemoveEntry(idText, 0);
      return false;
    }
    Resume(task);
    if (ui::Control* p = box->FindSubControl(L"pause")) p->SetVisible(true);
    sender->SetVisible(false);
    SetItemState(idText, 2, false);
    if (entry && entry->timeLeftText == L"下载失败") {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      if (DownloadItem* e = m_core->Find(idText)) e->timeLeftText = L" 剩余:--:--:--";
      SetLabel(box, L"timeleft", L" 剩余:--:--:--");
    }
    return true;
  }
  if (button == L"openfolder" || button == L"openfile") {
    std::wstring path = entry ? entry->filePath : L"";
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (button == L"openfolder") {
      const size_t cut = path.find_last_of(L'\\');
      std::wstring folder = cut == std::wstring::npos ? path : path.substr(0, cut);
      if (folder.size() == 2 && folder[1] == L':') folder += L'\\';  // a drive keeps its root
      if (!folder.empty() && PathFileExistsW(folder.c_str()))
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      else
        Toast(L"文件夹被删除");
      return true;
    }
    // The file is opened only when it is whole: a file of another size is not what was fetched.
    uint64_t total = 0, down = 0;
    if (task) task->GetProgress(total, down);
    std::error_code ec;
    const std::string linuxPath = path.empty() ? std::string() : win32::MapPath(path);
    const bool exists = !path.empty() && std::filesystem::is_regular_file(linuxPath, ec);
    const uint64_t size = exists ? static_cast<uint64_t>(std::filesystem::file_size(linuxPath, ec)) : 0;
    const uint64_t expected = task ? total : (entry ? entry->totalBytes : 0);
    if (exists && size == expected)
      ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    else
      Toast(L"文件被删除");
    return true;
  }
  if (button == L"remove_ing" || button == L"remove_ed") {
    const bool ing = button == L"remove_ing";
    const std::wstring question = (ing ? L"确定要删除" : L"确定要删除文件") + fileName + L"?";
    if (!m_hosts.prompt || m_hosts.prompt->ShowModalPrompt(question, L"确定") != 1) return true;
    {
      std::lock_guard<std::mutex> lock(m_core->mutex);
      DownloadItem* e = m_core->Find(idText);
      if (ing && e && e->state == 4) return false;  // it has just finished: it moves to the other group
    }
    if (task) {
      if (ing) task->Pause();
      m_mgr->RemoveTask(task, true);
    }
    RemoveEntry(idText, ing ? 0 : 1);
    return true;
  }
  return true;
}

void CDownloadDetail::AddTaskGuarded(int explainId, int regionCode, int gameId, int areaId, const std::wstring& name,
                                     const std::wstring& folder) {
  const int64_t now = m_seconds();
  if (now - m_lastRequest < guard_seconds) {
    m_lastRequest = now;
    return;
  }
  m_lastRequest = now;
  if (std::find(m_pending.begin(), m_pending.end(), gameId) != m_pending.end()) {
    OutputDebugStringW(L"点的太快了");
    return;
  }
  // A game already listed keeps its task: a new one would delete the listed task's files.
  if (m_mgr->FindTask(gameId)) {
    Toast(L"游戏已在下载列表,请删除后再重新下载");
    return;
  }
  m_pending.push_back(gameId);
  // The Proto thread never touches the list: it only starts the task and posts the outcome
  // back, where the list's weak flag is checked on its own thread.
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  CDownloadDetail* self = this;
  PostTask(THREAD_PROTO, [flag, self, gameId, name, folder, explainId, regionCode, areaId] {
    if (!flag.expired()) StartTask(flag, self, gameId, name, folder, explainId, regionCode, areaId, 0);
  });
}

void CDownloadDetail::StartTask(std::weak_ptr<nbase::WeakFlag> flag, CDownloadDetail* detail, int gameId,
                                std::wstring name, std::wstring folder, int explainId, int regionCode, int areaId,
                                int versionId) {
  auto task = std::make_shared<CDownTask>(gameId, name);
  SettingInfo settings;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(settings);
  const std::wstring path = TaskFolder(folder, settings.downloadpath, gameId);
  // The folder and its parents are made here; one that cannot be made (a file in the way, no
  // right to write) is told as such, before anything is asked or created.
  std::vector<std::wstring> made;  // the folders this start makes, the deepest first
  for (std::wstring p = path; !p.empty() && p.back() != L':' && !PathFileExistsW(p.c_str());) {
    made.push_back(p);
    const size_t cut = p.find_last_of(L"\\/");
    p = cut == std::wstring::npos ? std::wstring() : p.substr(0, cut);
  }
  if (!made.empty()) SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  std::wstring filePath;
  int code = 0;
  bool ok = false;
  std::error_code ec;
  if (!std::filesystem::is_directory(win32::MapPath(path), ec))
    code = CDownTask::kNoFile;
  else
    ok = task->Start(WideToGbk(path), explainId, regionCode, gameId, areaId, versionId, name, filePath, code);
  // A refused start (no address, no room, no file) leaves the disk as it found it: the folders
  // it made go again, as long as nothing else was put in them meanwhile.
  if (!ok) {
    for (const std::wstring& folder : made)
      if (!RemoveDirectoryW(folder.c_str())) break;
  }
  const std::wstring idText = std::to_wstring(gameId);
  PostTask(THREAD_UI, [flag, detail, ok, idText, filePath, code, task, name] {
    if (!flag.expired()) detail->AddDownloadTask(ok, idText, filePath, code, task, name);
  });
}

void CDownloadDetail::AddDownloadTask(bool ok, std::wstring idText, std::wstring path, int code,
                                      std::shared_ptr<CDownTask> task, std::wstring name) {
  const int gameId = static_cast<int>(wcstol(idText.c_str(), nullptr, 10));
  if (!ok) {
    KLOG_ERROR(kMainLog) << "CDownloadDetail::AddDownloadTask: init failed " << WideToUtf8(idText) << "   "
                         << WideToUtf8(path) << "    " << code;
    if (code == 400213 || code == 400920) {
      if (m_hosts.prompt) m_hosts.prompt->ShowPrompt(L"加速时长不足，请充值!");
      if (m_hosts.nav) m_hosts.nav->SwitchToPage(L"game_recharge_btnb");
    } else {
      Toast(StartFailureText(code));
      if (code == 400334 && m_hosts.nav) m_hosts.nav->Logout();
    }
  } else {
    std::weak_ptr<DownloadListCore> weak = m_core;
    task->SetCallback([weak, name](unsigned int state, std::string message, uint64_t size, int id) {
      if (std::shared_ptr<DownloadListCore> core = weak.lock())
        DownloadListCore::Report(core, state, message, size, id, name);
    });
    if (!m_mgr->AddTask(task)) {
      Toast(L"游戏已在下载列表,请删除后再重新下载");
      KLOG_ERROR(kMainLog) << "CDownloadDetail::AddDownloadTask:  failed" << WideToUtf8(idText);
      task->SetCallback(nullptr);
    } else {
      AddItem(name, idText, path);
      InitAsGroup(m_currentGroup == L"downloaded" ? 1 : 0);
      Resume(task);
      ++m_downloadingCount;
      UpdateGroupCounts();
      Toast(L"添加到下载任务列表");
    }
  }
  auto it = std::find(m_pending.begin(), m_pending.end(), gameId);
  if (it != m_pending.end()) m_pending.erase(it);
}

void CDownloadDetail::OnTaskProgress(unsigned int state, const std::string& message, uint64_t fileSize, int gameId,
                                     const std::wstring& name) {
  DownloadListCore::Report(m_core, state, message, fileSize, gameId, name);
}

}  // namespace vyu
