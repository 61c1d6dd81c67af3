// The acceleration pane (first cut: its UI-manager operations log).
#pragma once

class CCurrentAccPane {
 public:
  void OnNetQualityTick();
  void ShowAdvertise();
  void OnEnginAccRes(int code);
  void OnAccModeChanged(int mode);
};
