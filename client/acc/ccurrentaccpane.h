// The acceleration pane (first cut: its UI-manager operations log; its state, StopAcc and the
// choice-button switch are what the main window reads and calls).
#pragma once

class CCurrentAccPane {
 public:
  void OnNetQualityTick();
  void ShowAdvertise();
  void OnEnginAccRes(int code);
  void OnAccModeChanged(int mode);
  // Stops acceleration in the pane at once (idle) and posts the engine stop to THREAD_ENGIN.
  void StopAcc();
  void SetSelectButtonsMouseEnabled(bool enabled) { m_ChoiceMouseEnabled = enabled; }

  int m_AccState = 0;  // 0 idle, else starting or accelerated
  bool m_ChoiceMouseEnabled = false;
};
