// CCurrentAccPane: the pane of the acceleration page that shows the current game, its server,
// line and mode, the figures while accelerated, and the buttons that start and stop.
//
// UI thread only. Engine work is posted to THREAD_ENGIN; every closure that calls back into
// the pane is bound to the pane's weak flag, so a task or timer that fires after the pane is
// gone does nothing. Every period is a member with the system's value as default, so tests
// can drive the pane on a virtual clock.
//
// The class spreads over ccurrentaccpane.cpp (building, phases, adverts, launch buttons, card
// animations) and ccurrentaccpane_start, _figures, _auth, _choices and _repair.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "acc/accshared.h"
#include "base/proto_call.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CRepairPopPane;

class CCurrentAccPane : public UIPaneBase {
 public:
  // `skin_file` below the skin folder ("qzf/game_acc/acc.xml" or "..._fix.xml"); the root box
  // is built at once (when an owner is given) with the owner's "acc_and_list_vb" as context.
  // `hosts`: the services the pane asks of the window that holds it (they outlive the pane).
  CCurrentAccPane(const std::wstring& skin_file = L"", ui::Window* owner = nullptr, bool flag = false,
                  const AccHosts& hosts = {});
  ~CCurrentAccPane() override;

  // The content hook: adds the root box to the container (once) and binds the controls.
  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  // Start road.
  bool OnGameAccClick(ui::EventArgs* args);
  void onStartAcc();
  void StartAfterVersionCheck();  // onStartAcc's steps after the version check passed
  void StopAcc();
  void OnEnginAccRes(int code);
  void OnNetQualityTick();

  // Game, choices and modes.
  void ShowGame(const GameInfo& game);
  bool SetSelectAttribute(const SelectAttribute& attr);
  void ApplyGameSvrMode(int serverId);
  // The acceleration mode chosen in the settings (0..3, named `name`); `changed`: it differs
  // from the stored one, so the line group is asked again and the game shown anew.
  void ApplyAccModel(int mode, const std::wstring& name, bool changed);
  void SetGameSvrMode(int ignored1, int serverId, int ignored2, int flag);
  void SetSelectButtonsMouseEnabled(bool enabled);
  void OnAccModeChanged(int mode);
  void SetGameLogo(const GameInfo& game);

  // Adverts, launch buttons and card animations.
  void ShowAdvertise();
  bool OnAdvClick(int n);
  void ShowDailyAdvertWnd();
  bool OnStartGameClick(ui::EventArgs* args);
  bool OnGamePathClick(ui::EventArgs* args);
  bool OnMonitorClick(ui::EventArgs* args);
  void ShowCartoon(int kind);
  void OnGameCardMouseEnter();
  void OnGameCardMouseLeave();
  void StopCardCartoon();
  // One sprite-sheet animation on a label of the card.
  struct Cartoon {
    int kind = 0;  // 0 add game, 1 replace game, 2 success
    std::wstring label, sheet;
    int sheet_width = 0, sheet_height = 0, frame_width = 0, frame_height = 0, frames = 0;
    bool loop_off = false;
  };
  static const Cartoon& CartoonOf(int kind);
  // Where an animation stands: the right and bottom edge of its current frame, the previous
  // right edge and the frame counter.
  struct CartoonPos {
    int x = 0, y = 0, prev_x = 0, counter = 1;
  };
  CartoonPos m_CartoonPos[3];
  int cartoon_period_ms = 100;
  int cartoon_repeat = 1000;
  // The feedback group's title and link (the service's "startacc_qq" advert list); tests may
  // replace the source (it runs on THREAD_PROTO, like the request).
  std::function<bool(std::wstring&, std::wstring&)> feed_source;
  // Asks for the feedback group's title on THREAD_PROTO (done once at binding; one request at a
  // time); the button shows it when the answer is back.
  void RequestFeedTitle();
  struct FeedEntry {
    bool got = false;
    std::wstring title, link;
  };
  ProtoCall<FeedEntry> m_feedCall;

  // Display pieces (also used by tests).
  void ShowAccPhase(int phase);
  void SetChoiceButtonsEnabled(bool enabled);
  void SetMyAccData(const GameInfo& game);
  bool OnSelectNodeClick(ui::EventArgs* args);
  void ShowRepairOffer();
  // The repair popup of the last accepted offer, null once it closed.
  CRepairPopPane* RepairPop() const;
  int repair_min_show_ms = 2000;
  int repair_result_show_ms = 2000;

  // The line-group request found no engine library: the shown game may still be started, so
  // the start runs into the engine's silence and its time-out tells the user (no line is known).
  void OnEngineMissing();

  // Engine results and account limits.
  void IndentifyWindowTip();
  int GetPlayTimeLeft();
  static int PlayTimeLeft(const std::string& span, const std::string& birthday, int64_t now);

  // Figures.
  void ShowAccFigures(int flow, int delay, int improvement, int loss);
  void ResetAccFigures();
  static int Improvement(int delay);
  static void FlowText(int flow, std::wstring& text, std::wstring& unit);
  // The jitter's random source (the C library's rand when empty).
  std::function<int()> random_source;
  std::vector<std::wstring> last_conflicts;  // the names of the last refused start

  // Read by other windows.
  int m_AccState = 0;
  int m_GameId = 0;
  int m_AreaId = 0;
  int m_ServerId = 0;
  int m_NodeId = 0;
  int m_LineId = 0;  // the engine's id of the line shown (0: the line came from no line group)
  // The user picked the server or line of the game shown himself (cleared when a game is shown).
  bool m_ChoiceByUser = false;
  // A start whose line the node-id map lacked (a sign-in empties it), when pressed or when the
  // Engin thread came to send it, waits for the line group to come again; it goes out when the
  // line is applied, or times out.
  bool m_StartAwaitsLine = false;
  int m_StartSerial = 0;  // starts posted to the engine so far; a refused one names its own
  std::wstring m_GameTitle;
  std::wstring m_LineName;
  int m_AccDisplay = 0;
  bool m_StopRequested = false;
  bool m_TimedOut = false;
  bool m_ChoiceEnabled = false;
  int m_ProgressPx = 0;
  int m_BarHeight = 0;
  int m_WaitTicks = 0;
  int m_ProcessLength = 0;
  uint32_t m_ClockStart = 0;
  int m_Figures[7] = {0, 0, 0, 0, 0, 0, 0};
  std::vector<int> m_DelaySamples;
  std::set<int> m_AttemptedGames;
  std::vector<AdvertInfo> m_Adverts;
  std::wstring m_FeedTitle, m_FeedUrl;

  // Periods (ms) and counts; the system's values by default.
  int progress_period_ms = 50;
  int progress_repeat = 1000;
  int progress_wait_ticks = 200;
  int clock_period_ms = 150;

 private:
  AccHosts m_hosts;
  CRepairPopPane* m_pRepairPop = nullptr;
  std::weak_ptr<nbase::WeakFlag> m_repairPopAlive;
  void BindPaneControls();
  void BindAndDetail();
  void BindClick();
  void InitModeLabels();
  bool CheckOtherAccelerators();
  // True when the line shown came from a line group and the data center's node-id map no longer
  // knows its engine id: a start now would hand the engine the shown id.
  bool LineLacksEngineId() const;
  void RequestLineGroup();  // asks the engine (on THREAD_PROTO) for the line group of the game and server
  void PostStartTask();
  void StartWithAppliedLine();  // the waiting start goes out once its line is known again (posted)
  // The bridge found no engine id for the line of start `serial` (the map emptied after the
  // check): that start waits for its line as a start without one does.
  void OnStartLacksEngineLine(int serial);
  void PlayProcess(ui::Control* control, const std::wstring& image);
  void OnProgressTick(ui::Control* control, int height, const std::wstring& image);
  void StopPlayProcess(ui::Control* control);
  void AccSuccess();
  void AccFail();
  void OnImageTimeout();
  void OnClockTick();
  void RestartClock();
  void PlayCartoon(const Cartoon& cartoon);
  void OnCartoonTick(const Cartoon& cartoon);
  nbase::WeakCallbackFlag& CartoonFlag(int kind) { return kind == 2 ? m_successFlag : m_cardFlag; }
  void OpenForGame(const std::wstring& target, bool launcher_text);
  void ShowAuthBox(const std::wstring& box_name, bool no_auth);
  int NextJitter();
  void PostPrompt(const std::wstring& text);
  ui::Control* Find(const std::wstring& name) const;
  ui::Label* FindLabel(const std::wstring& name) const;

  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
  std::vector<ControlBinding> m_ChoiceButtons;
  std::vector<ControlBinding> m_PhaseControls;
  nbase::WeakCallbackFlag m_progressFlag, m_clockFlag, m_successFlag, m_cardFlag;
};
