// The test driver over a local socket: with $KESTRUN_UI_DRIVER naming a socket path, a real
// program (Kestrun.exe) serves the driver's commands there, so that a test in another process
// drives its windows by class or name and their controls by name, as a person would.
//
// Protocol (see line_server.h for the line format): a request is a command and its fields, the
// reply "ok" with values, or "error" and a reason. Windows are named by class or window name
// (the first live one), controls by name (first in tree order) or, as items of a list, by
// "LIST[N]" (position N from 0) or "LIST[@DATA]" (the first item whose data id is DATA).
//   ping                                  -> ok
//   windows                               -> ok, then per window "class|name|title|v|m" (v visible, m minimised: 0/1)
//   window  W                             -> ok visible minimised enabled left top right bottom title
//   control W C                           -> ok visible enabled text left top right bottom
//   click|down|up|enter|dblclick|focus W C -> ok once the input has been handled
//   leave W | key W VK | type W TEXT | wheel W C DELTA | clickat W X Y
//   deactivate                            -> the active window loses the activation
//   show W SW                             -> ShowWindow with that command
//   tray BUTTON [N]                       -> clicks tray icon N (default 0): left, right, double
//   snapshot W PATH                       -> writes the window as a PNG once it shows what the
//                                            screen shows (Window::SnapshotWhenReady)
//   wait W [C] STATE TIMEOUT_MS           -> STATE: exists, gone, visible, hidden, enabled, disabled,
//                                            or text=...
//   answer W BUTTON TIMEOUT_MS            -> waits for W to be visible, then clicks BUTTON in it
//   NAME W C FIELDS...                    -> a command a library added (AddCommand) on control C of W
// A library may also add control states (AddControlState) that `wait W C STATE` then knows.
// Input goes in as Win32 messages through the UI loop's FIFO; the reply follows once the loop
// has handled them (and what they posted at once).
//
// Thread-safety: StartFromEnvironment, Start and Stop on the UI thread, whose loop runs the
// commands.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace ui {

class Window;
class Control;

class DriverServer {
 public:
  using Fields = std::vector<std::string>;
  using Reply = std::function<void(const Fields& reply)>;
  // Runs on the UI thread with the window and control the request names (fields 1 and 2) and
  // the request's fields; must call `reply` exactly once, now or from a later UI task.
  using Command = std::function<void(Window* w, Control* c, const Fields& request, Reply reply)>;
  using ControlState = std::function<bool(Control* c)>;
  // Adds a command or a control state (the browser control's page commands); a built-in name is
  // never replaced. Any thread, before the requests that use it.
  static void AddCommand(const std::string& name, Command command);
  static void AddControlState(const std::string& name, ControlState state);

  // Starts when $KESTRUN_UI_DRIVER is set and not empty; false otherwise or on failure.
  static bool StartFromEnvironment();
  static bool Start(const std::string& socket_path);
  static void Stop();
};

}  // namespace ui
