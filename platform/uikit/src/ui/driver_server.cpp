#include "ui/driver_server.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "line_server.h"
#include "nbase/message_loop.h"
#include "ui/controls.h"
#include "ui/parse_util.h"
#include "ui/rich_edit.h"
#include "ui/window.h"

namespace ui {
namespace {

LineServer* g_server = nullptr;
std::shared_ptr<nbase::MessageLoopProxy> g_loop;

// What libraries added: commands on a control and control states.
struct Extensions {
  std::mutex lock;
  std::map<std::string, DriverServer::Command> commands;
  std::map<std::string, DriverServer::ControlState> states;
};
Extensions& Added() {
  static Extensions* e = new Extensions();  // never destroyed: a late request may still look
  return *e;
}
template <typename T>
T FindAdded(std::map<std::string, T>& in, const std::string& name) {
  std::lock_guard<std::mutex> guard(Added().lock);
  auto it = in.find(name);
  return it == in.end() ? T() : it->second;
}

Window* FindWindowByKey(const std::wstring& key) {
  for (Window* w : Window::AllWindows())
    if (w->GetWindowClassName() == key || w->GetWindowName() == key) return w;
  return nullptr;
}

// A control key: a control's name, or an item of a list (any box) by its position or its data:
// "LIST[N]" is the item at position N (from 0), "LIST[@DATA]" the first item whose data id is
// DATA (the list's own items, in their order).
Control* FindControlByKey(Window* w, const std::wstring& key) {
  if (!w) return nullptr;
  size_t open = key.find(L'[');
  if (open == std::wstring::npos || open == 0 || key.back() != L']') return w->FindControl(key);
  auto* list = dynamic_cast<Box*>(w->FindControl(key.substr(0, open)));
  if (!list) return nullptr;
  std::wstring inner = key.substr(open + 1, key.size() - open - 2);
  if (!inner.empty() && inner[0] == L'@') {
    std::wstring data = inner.substr(1);
    for (size_t i = 0; i < list->GetCount(); ++i)
      if (Control* item = list->GetItemAt(i); item && item->GetUTF8DataID() == data) return item;
    return nullptr;
  }
  if (inner.empty() || inner.find_first_not_of(L"0123456789") != std::wstring::npos || inner.size() > 9) return nullptr;
  return list->GetItemAt((size_t)std::stoul(inner));
}

std::wstring ControlText(Control* c) {
  if (auto* l = dynamic_cast<Label*>(c)) return l->GetText();
  if (auto* l = dynamic_cast<LabelBox*>(c)) return l->GetText();
  if (auto* r = dynamic_cast<RichEdit*>(c)) return r->GetText();
  return L"";
}

LPARAM Center(Window* w, Control* c) {
  w->EnsureLayout();
  UiRect r = c->GetPos();
  return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

void Post(Window* w, UINT msg, WPARAM wp, LPARAM lp) { PostMessageW(w->GetHWND(), msg, wp, lp); }

// Replies once the loop has run what is queued now and what that posts at once.
void ReplyAfterSettle(const LineReply& reply, int rounds = 3) {
  if (!g_loop || rounds <= 0 || !g_loop->PostTask([reply, rounds] { ReplyAfterSettle(reply, rounds - 1); }))
    reply({"ok"});
}

std::string I(long v) { return std::to_string(v); }

bool StateHolds(const std::wstring& wkey, const std::wstring& ckey, const std::string& state) {
  Window* w = FindWindowByKey(wkey);
  Control* c = (w && !ckey.empty()) ? FindControlByKey(w, ckey) : nullptr;
  bool exists = w && (ckey.empty() || c);
  if (state == "exists") return exists;
  if (state == "gone") return !exists;
  if (!exists) return false;
  bool visible = ckey.empty() ? w->IsWindowVisible() : c->IsVisible();
  if (state == "visible") return visible;
  if (state == "hidden") return !visible;
  if (state == "minimised") return w->IsMinimized();
  if (state == "enabled" || state == "disabled")
    return (ckey.empty() ? w->IsWindowEnabled() : c->IsEnabled()) == (state == "enabled");
  if (state.rfind("text=", 0) == 0) return c && ControlText(c) == FromUtf8(state.substr(5));
  if (c) {
    if (DriverServer::ControlState added = FindAdded(Added().states, state)) return added(c);
  }
  return false;
}

struct WaitState {
  std::wstring window, control;
  std::string state;
  std::chrono::steady_clock::time_point deadline;  // the product runs on real time
  LineReply reply;
  std::wstring click;  // "answer": the button clicked once the window shows
};

void PollWait(std::shared_ptr<WaitState> s) {
  if (StateHolds(s->window, s->control, s->state)) {
    if (!s->click.empty()) {
      Window* w = FindWindowByKey(s->window);
      Control* c = FindControlByKey(w, s->click);
      if (!c) {
        s->reply({"error", "no control"});
        return;
      }
      LPARAM lp = Center(w, c);
      Post(w, WM_MOUSEMOVE, 0, lp);
      Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
      Post(w, WM_LBUTTONUP, 0, lp);
      ReplyAfterSettle(s->reply);
      return;
    }
    s->reply({"ok"});
    return;
  }
  if (std::chrono::steady_clock::now() >= s->deadline ||
      !g_loop->PostDelayedTask([s] { PollWait(s); }, nbase::TimeDelta::FromMilliseconds(20)))
    s->reply({"error", "timeout"});
}

void Handle(const LineFields& f, LineReply reply) {
  const std::string cmd = f.empty() ? "" : f[0];
  auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  auto warg = [&](size_t i) { return FromUtf8(arg(i)); };
  if (cmd == "ping") return reply({"ok"});
  if (cmd == "windows") {
    LineFields out{"ok"};
    for (Window* w : Window::AllWindows())
      out.push_back(ToUtf8(w->GetWindowClassName()) + "|" + ToUtf8(w->GetWindowName()) + "|" + ToUtf8(w->GetText()) +
                    "|" + (w->IsWindowVisible() ? "1" : "0") + "|" + (w->IsMinimized() ? "1" : "0"));
    return reply(out);
  }
  if (cmd == "deactivate") {
    SetActiveWindow(nullptr);
    return ReplyAfterSettle(reply);
  }
  if (cmd == "tray") {
    std::vector<win32::TrayIconRecord> icons = win32::TrayIcons();
    size_t n = f.size() > 2 ? (size_t)atoi(arg(2).c_str()) : 0;
    if (n >= icons.size()) return reply({"error", "no tray icon"});
    const std::string& b = arg(1);
    LPARAM what = b == "right" ? WM_RBUTTONUP : b == "double" ? WM_LBUTTONDBLCLK : WM_LBUTTONUP;
    PostMessageW(icons[n].hwnd, icons[n].callback_message, icons[n].id, what);
    return ReplyAfterSettle(reply);
  }
  if (cmd == "wait" || cmd == "answer") {
    auto s = std::make_shared<WaitState>();
    s->window = warg(1);
    int timeout = 0;
    if (cmd == "wait") {
      bool with_control = f.size() >= 5;
      s->control = with_control ? warg(2) : L"";
      s->state = arg(with_control ? 3 : 2);
      timeout = atoi(arg(with_control ? 4 : 3).c_str());
    } else {
      s->state = "visible";
      s->click = warg(2);
      timeout = atoi(arg(3).c_str());
    }
    s->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    s->reply = reply;
    return PollWait(s);
  }
  Window* w = FindWindowByKey(warg(1));
  if (!w) return reply({"error", "no window"});
  if (cmd == "window") {
    UiRect r = w->GetWindowRect();
    return reply({"ok", w->IsWindowVisible() ? "1" : "0", w->IsMinimized() ? "1" : "0", w->IsWindowEnabled() ? "1" : "0",
                  I(r.left), I(r.top), I(r.right), I(r.bottom), ToUtf8(w->GetText())});
  }
  if (cmd == "snapshot") {
    return w->SnapshotWhenReady(arg(2), [reply](bool ok) { reply({ok ? "ok" : "error"}); });
  }
  if (cmd == "show") {
    ShowWindow(w->GetHWND(), atoi(arg(2).c_str()));
    return ReplyAfterSettle(reply);
  }
  if (cmd == "leave") {
    Post(w, WM_MOUSELEAVE, 0, 0);
    return ReplyAfterSettle(reply);
  }
  if (cmd == "key") {
    Post(w, WM_KEYDOWN, (WPARAM)atoi(arg(2).c_str()), 0);
    return ReplyAfterSettle(reply);
  }
  if (cmd == "type") {
    for (wchar_t ch : warg(2)) Post(w, WM_CHAR, (WPARAM)ch, 0);
    return ReplyAfterSettle(reply);
  }
  if (cmd == "clickat") {
    LPARAM lp = MAKELPARAM(atoi(arg(2).c_str()), atoi(arg(3).c_str()));
    Post(w, WM_MOUSEMOVE, 0, lp);
    Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    Post(w, WM_LBUTTONUP, 0, lp);
    return ReplyAfterSettle(reply);
  }
  Control* c = FindControlByKey(w, warg(2));
  if (!c) return reply({"error", "no control"});
  if (cmd == "control") {
    w->EnsureLayout();
    UiRect r = c->GetPos();
    return reply({"ok", c->IsVisible() ? "1" : "0", c->IsEnabled() ? "1" : "0", ToUtf8(ControlText(c)), I(r.left),
                  I(r.top), I(r.right), I(r.bottom)});
  }
  LPARAM lp = Center(w, c);
  if (cmd == "click" || cmd == "down") {
    Post(w, WM_MOUSEMOVE, 0, lp);
    Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    if (cmd == "click") Post(w, WM_LBUTTONUP, 0, lp);
  } else if (cmd == "up") {
    Post(w, WM_LBUTTONUP, 0, lp);
  } else if (cmd == "enter") {
    Post(w, WM_MOUSEMOVE, 0, lp);
  } else if (cmd == "dblclick") {
    Post(w, WM_LBUTTONDBLCLK, MK_LBUTTON, lp);
  } else if (cmd == "focus") {
    c->SetFocus();
  } else if (cmd == "wheel") {
    UiRect r = c->GetPos();
    UiRect wr = w->GetWindowRect();
    Post(w, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)atoi(arg(3).c_str())),
         MAKELPARAM(wr.left + (r.left + r.right) / 2, wr.top + (r.top + r.bottom) / 2));
  } else if (DriverServer::Command added = FindAdded(Added().commands, cmd)) {
    return added(w, c, f, reply);
  } else {
    return reply({"error", "unknown command"});
  }
  ReplyAfterSettle(reply);
}

}  // namespace

void DriverServer::AddCommand(const std::string& name, Command command) {
  std::lock_guard<std::mutex> guard(Added().lock);
  Added().commands.emplace(name, std::move(command));
}

void DriverServer::AddControlState(const std::string& name, ControlState state) {
  std::lock_guard<std::mutex> guard(Added().lock);
  Added().states.emplace(name, std::move(state));
}

bool DriverServer::StartFromEnvironment() {
  const char* path = getenv("KESTRUN_UI_DRIVER");
  if (!path || !*path) return false;
  return Start(path);
}

bool DriverServer::Start(const std::string& socket_path) {
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (!loop || g_server) return false;
  g_loop = loop->message_loop_proxy();
  g_server = new LineServer();
  if (!g_server->Start(socket_path, g_loop, Handle)) {
    delete g_server;
    g_server = nullptr;
    g_loop.reset();
    return false;
  }
  return true;
}

void DriverServer::Stop() {
  if (!g_server) return;
  g_server->Stop();
  delete g_server;
  g_server = nullptr;
  g_loop.reset();
}

}  // namespace ui
