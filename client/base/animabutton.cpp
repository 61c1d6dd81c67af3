#include "base/animabutton.h"

#include <cwchar>

#include "ui/timer_manager.h"

AnimaButton::AnimaButton() = default;

void AnimaButton::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"split_h") {
    m_frameCount = (int)wcstol(value.c_str(), nullptr, 10);
  } else if (name == L"animadelay") {
    m_frameDelay = (int)wcstol(value.c_str(), nullptr, 10);
  } else if (name == L"animasize") {
    // Three numbers, one separator character each ("40,40,12").
    wchar_t* end = nullptr;
    const wchar_t* p = value.c_str();
    m_frameWidth = (int)wcstol(p, &end, 10);
    if (end && *end) m_frameHeight = (int)wcstol(end + 1, &end, 10);
    if (end && *end) m_frameCount = (int)wcstol(end + 1, &end, 10);
  } else if (name == L"animaimage") {
    m_spriteImage = value;
  } else if (name == L"dest") {
    m_dest = value;
  } else if (name == L"animamode") {
    m_playMode = value;
    if (value == L"autoplay") StartPlay();
  } else {
    ButtonTemplate<ui::Control>::SetAttribute(name, value);
    return;
  }
  RememberAttribute(name, value);
}

bool AnimaButton::MouseEnter(ui::EventArgs&) {
  if (m_playMode == L"enterplay") StartPlay();
  return true;  // no hover state of its own
}

bool AnimaButton::MouseLeave(ui::EventArgs&) { return true; }

void AnimaButton::StartPlay() {
  if (m_curFrame != -1) return;
  m_savedNormal = GetStateImage(ui::kControlStateNormal);
  m_savedHot = GetStateImage(ui::kControlStateHot);
  m_timerFlag.Cancel();
  int times = m_playMode == L"autoplay" ? ui::TimerManager::kRepeatForever : m_frameCount;
  if (m_frameDelay > 0 && times != 0)
    ui::TimerManager::GetInstance()->AddCancelableTimer(m_timerFlag.GetWeakFlag(), [this] { OnFrameTimer(); },
                                                        (UINT)m_frameDelay, times);
  Invalidate();
}

std::wstring AnimaButton::FrameImage(int f) const {
  // The frame text is a std::wstring: never cut (the kit's fixed buffer of 136 is not kept).
  std::wstring s = L"file='" + m_spriteImage + L"' source='" + std::to_wstring(f * m_frameWidth) + L",0," +
                   std::to_wstring((f + 1) * m_frameWidth) + L"," + std::to_wstring(m_frameHeight) + L"'";
  if (!m_dest.empty()) s += L" dest='" + m_dest + L"'";
  return s;
}

void AnimaButton::OnFrameTimer() {
  if (m_spriteImage.empty()) return;
  ++m_curFrame;
  bool stopped = false;
  if (m_playMode == L"enterplay" && m_curFrame >= m_frameCount - 1) {
    m_curFrame = -1;
    m_timerFlag.Cancel();
    SetStateImage(ui::kControlStateNormal, m_savedNormal);
    SetStateImage(ui::kControlStateHot, m_savedHot);
    stopped = true;
  }
  std::wstring text;
  if (m_curFrame != -1) {
    if (m_curFrame >= m_frameCount) m_curFrame = 0;
    text = FrameImage(m_curFrame);
  } else {
    text = FrameImage(m_frameCount - 1);
  }
  (void)stopped;
  bool autosize = GetFixedWidth() == ui::DUI_LENGTH_AUTO || GetFixedHeight() == ui::DUI_LENGTH_AUTO;
  SetStateImage(ui::kControlStateHot, text);
  if (autosize) Arrange();
  SetStateImage(ui::kControlStateNormal, text);
  if (autosize) Arrange();
  Invalidate();
}
