// AnimaButton: a button that steps through the frames of a horizontal sprite strip, looping
// ("autoplay") or once per mouse entry ("enterplay"), by rewriting its normal and hover images.
// UI thread only; its frame timer is bound to the button's own flag and dies with it.
#pragma once
#include <string>
#include "ui/controls.h"

class AnimaButton : public ui::ButtonTemplate<ui::Control> {
 public:
  AnimaButton();
  std::wstring GetType() const override { return L"AnimaButton"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  bool MouseEnter(ui::EventArgs& args) override;
  bool MouseLeave(ui::EventArgs& args) override;
  void SetPlayMode(const std::wstring& mode) { m_playMode = mode; }
  void StartPlay();
  void OnFrameTimer();
  // The image text of frame `f`.
  std::wstring FrameImage(int f) const;

  int current_frame() const { return m_curFrame; }
  int frame_count() const { return m_frameCount; }
  int frame_delay() const { return m_frameDelay; }
  int frame_width() const { return m_frameWidth; }
  int frame_height() const { return m_frameHeight; }
  const std::wstring& play_mode() const { return m_playMode; }

 private:
  int m_curFrame = -1;
  int m_frameCount = 1;
  int m_frameDelay = 200;
  std::wstring m_savedNormal, m_savedHot;
  std::wstring m_spriteImage;
  int m_frameWidth = 0, m_frameHeight = 0;
  std::wstring m_playMode;
  std::wstring m_dest;
  nbase::WeakCallbackFlag m_timerFlag;
};
