// CDataCenter: the client's one process-wide object holding what more than one window or
// worker needs: the event sink, the user session, the settings store, the account, the
// download manager, the engine bridge and the API host selection.
//
// Created on first use by GetInstance (the entry function calls it first, before any other
// thread exists) and never destroyed. Members are public fields owned by their subsystems.
// Threads: writers on a worker or engine thread store their value first and post the event
// afterwards; the members that several threads write carry their own locks (the session's
// m_lock, the node-id map's lock, the settings store's, the host selection's, the bridge's).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "datacenter/apihostselection.h"
#include "datacenter/cenginelogichelper.h"
#include "datacenter/cusermgr.h"
#include "datacenter/evndata.h"
#include "datacenter/protodef.h"
#include "datacenter/shareddef.h"
#include "datacenter/usersession.h"
#include "support/cdowntask.h"
#include "support/config.h"

class CDataCenter {
 public:
  // The one instance, created on first call; never null.
  static CDataCenter* GetInstance();

  // Posts evn to THREAD_UI for the sink; nothing (and the event's heap text freed) when no
  // sink is registered. Any thread.
  void PostEvent(EvnData evn);

  // The start-up data load, on THREAD_UI before any task is posted to the workers.
  void LoadLocalData();

  // Node-id map (line window -> engine ids), guarded by m_nodeIdLock.
  void SetNodeId(int32_t shownId, int32_t engineId);
  bool FindNodeId(int32_t shownId, int32_t& engineId);
  void ClearNodeIds();

  // A copy of the account record taken under m_userLock (readers on any thread).
  CUserMgr GetUserCopy();
  // Process-lifetime state of the service requests back to its start value (tests only).
  void ResetServiceStateForTest();

  std::atomic<IDateCenterEvnCallBack*> m_pEvnCallBack{nullptr};  // set by the UI manager
  // The start-up-complete flag: set once by the start-up batch; the picture tasks on the Log
  // thread read it.
  std::atomic<uint8_t> m_bGameRefreshGate{0};
  std::wstring m_strRemoteBaseUrl;      // "base_remote_url" of the update document
  std::wstring m_strAppFileListUrl;     // "app_file_list_url"
  int32_t m_nVersionResult = -1;        // -1 not checked, 0 below the minimum, 1 not
  std::atomic<bool> m_bToolSettingFetched{false};
  std::mutex m_toolSettingLock;   // one tool-settings request at a time
  std::recursive_mutex m_userLock;  // guards m_userMgr (see cusermgr.h)
  std::map<int32_t, int32_t> m_mapNodeId;
  std::mutex m_nodeIdLock;
  CustomerSetting m_customerSetting;
  UserSession m_userSession;
  CDownTaskMgr m_downTaskMgr;
  ClientConfig m_clientConfig;
  CUserMgr m_userMgr;
  CEngineLogicHelper m_engineLogicHelper;
  ApiHostSelection m_apiHostSelection;

 private:
  CDataCenter() = default;
};
