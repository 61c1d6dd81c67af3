// The acceleration pane (first cut: its UI-manager operations log). What the main frame's
// menus and settings use of it: the acceleration state (0 idle, else starting or running),
// the current game and server, StopAcc and the mode and server-mode choices.
#pragma once
#include <cstdint>

#include "datacenter/shareddef.h"
#include "nbase/callback.h"

class CCurrentAccPane : public nbase::SupportWeakCallback {
 public:
  void OnNetQualityTick();
  void ShowAdvertise();
  void OnEnginAccRes(int code);
  void OnAccModeChanged(int mode);

  int32_t GetAccState() const { return m_accState; }
  // Stops at once (idle) and posts the engine stop to THREAD_ENGIN.
  void StopAcc();
  void ShowGame(const GameInfo& game);
  // Mode 1 stores (current game, server) in the server-mode file, mode 0 removes it.
  void SetGameSvrMode(int32_t serverId, int32_t mode);
  // Applies a choice; a negative id is refused.
  void SetSelectAttribute(const SelectAttribute& attr);

  int32_t m_accState = 0;
  int32_t m_gameId = 0;
  int32_t m_serverId = 0;
  SelectAttribute m_lastAttribute;
  int32_t m_shownGameId = 0;
};
