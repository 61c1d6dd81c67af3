// The acceleration pane's repair offer: the network repair popup after a failed start.
#include "acc/ccurrentaccpane.h"

#include <windows.h>
#include <win32/shellexec.h>

#include <algorithm>
#include <map>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane_internal.h"
#include "acc/cgameaccpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/crepairpoppane.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"
#include "base/outsidelinks.h"
#include "ui/timer_manager.h"
#include "win32/clock.h"
#include "win32/toolhelp.h"

CRepairPopPane* CCurrentAccPane::RepairPop() const { return m_repairPopAlive.expired() ? nullptr : m_pRepairPop; }

void CCurrentAccPane::ShowRepairOffer() {
  StopAcc();
  if (!m_hosts.prompt) return;
  if (m_hosts.prompt->ShowModalPrompt(L"检测到您本地网络异常\n请点击一键修复后重新加速", L"确定") != 1) return;
  auto* pop = new CRepairPopPane(m_hosts.prompt->OwnerWindow());
  pop->min_repair_show_ms = repair_min_show_ms;
  pop->result_show_ms = repair_result_show_ms;
  if (pop->CreateRepairWnd()) {
    m_pRepairPop = pop;
    m_repairPopAlive = pop->GetWeakFlag();
  } else {
    delete pop;
    m_pRepairPop = nullptr;
    m_repairPopAlive.reset();
  }
  std::weak_ptr<nbase::WeakFlag> popAlive = m_repairPopAlive;
  CRepairPopPane* popup = RepairPop();
  PostTask(THREAD_ENGIN, [popAlive, popup] {
    CEngineLogicHelper* bridge = Bridge();
    bridge->SetUserData("{\"evn\":\"visible_fix\", \"mode\":1}");
    int32_t result = bridge->Mendrick();
    // The resolver cache is flushed by the system program itself, never through a command
    // interpreter, and writes nothing into the current folder.
    ShellExecuteW(nullptr, L"open", L"C:\\Windows\\System32\\ipconfig.exe", L"/flushdns", nullptr, SW_HIDE);
    PostTask(THREAD_UI, [popAlive, popup, result] {
      if (!popAlive.expired()) popup->OnRepairDone(result);
    });
  });
  if (CRepairPopPane* p = RepairPop()) p->StartRepairShow(L"正在修复网络...", L"已成功修复网络...");
}
