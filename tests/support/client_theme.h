// A small theme of the client for tests that build its windows without the built skin archive:
// the global font and a main window skin holding the controls the UI manager and the main
// window look up (the title bar's buttons, the repurchase button, the "all" tab, the toast bar).
// Tests that need the shipped skins open bin/resources.zip instead. Tests only.
//
//   std::string theme = kestest::WriteSmallTheme(app);  // <app>/resources/themes/default
//   std::ofstream(theme + "/qzf/monitor/monitor.xml") << kMonitor;   // more skins of the test
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace kestest {

inline constexpr char kSmallGlobalXml[] =
    R"(<Global><Font id="system_14" name="system" size="14" default="true"/></Global>)";

inline constexpr char kSmallMainWindowSkin[] = R"(<Window size="1000,630" caption="0,0,0,40">
 <VBox bkcolor="#FF16171D">
  <HBox height="40"><Control/><Button name="minbtn" width="30"/><Button name="systemclosebtn" width="30"/></HBox>
  <HBox><VBox width="200"><Button name="repurchase_btn" height="30" visible="false" text="续费"/></VBox>
   <VBox><Button name="all_btn" height="30" text="全部"/>
    <HBox name="toastbox" height="30" visible="false"><Control name="showicon" width="20"/><Label name="showtext"/></HBox>
   </VBox></HBox>
 </VBox></Window>)";

// Writes global.xml and "qzf/mainframe/mainframe.xml" of the default theme below the program
// folder `app`; returns the theme folder.
inline std::string WriteSmallTheme(const std::string& app) {
  std::string theme = app + "/resources/themes/default";
  std::filesystem::create_directories(theme + "/qzf/mainframe");
  std::ofstream(theme + "/global.xml") << kSmallGlobalXml;
  std::ofstream(theme + "/qzf/mainframe/mainframe.xml") << kSmallMainWindowSkin;
  return theme;
}

}  // namespace kestest
