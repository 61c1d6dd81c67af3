// The skins of the main frame, its menus and dialogs, and of the game acceleration page, as the
// archive bin/resources.zip holds them: each window has the size its code creates it at, every
// control its code looks up by name, the initial texts, states and visibility the code relies on,
// and no control that the shipped skins leave out on purpose. The pictures that the code names
// in its own image texts (sprite sheets, state strips, placeholders, platform icons) exist, found
// without regard to case as the client finds them, and have the sizes the code's source
// rectangles step through.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "memory_zip.h"
#include "skin_checker.h"

namespace {

using skincheck::Archive;
using skincheck::kTheme;

const Archive& BuiltArchive() {
  static const Archive archive = [] {
    std::ifstream in(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return Archive{};
    return testzip::ReadAll(bytes.data(), bytes.size());
  }();
  return archive;
}

// The archive entry of a picture named relative to the skin folder "qzf", matched without regard
// to case ("epic" finds "EPIC.png"); empty when there is none.
std::string FindPicture(const Archive& archive, const std::string& name) {
  const std::string wanted = skincheck::Lower(kTheme + "qzf/" + name);
  for (const auto& [entry, bytes] : archive) {
    if (skincheck::Lower(entry) == wanted) return entry;
  }
  return {};
}

class Skin {
 public:
  Skin(const Archive& archive, const std::string& skin) : name_(skin) {
    auto it = archive.find(kTheme + "qzf/" + skin);
    if (it != archive.end()) loaded_ = static_cast<bool>(doc_.load_buffer(it->second.data(), it->second.size()));
  }
  bool loaded() const { return loaded_; }
  pugi::xml_node window() const { return doc_.child("Window"); }
  // First control of that name in tree order, as the kit's FindControl finds it. Comments are
  // not nodes, so a control that the skin leaves as a comment is not found.
  pugi::xml_node Find(const std::string& control) const {
    return doc_.find_node([&](pugi::xml_node n) { return control == n.attribute("name").value(); });
  }

 private:
  std::string name_;
  pugi::xml_document doc_;
  bool loaded_ = false;
};

struct WindowCase {
  const char* skin;
  const char* size;  // nullptr for panes and list items, which take their container's room
  std::vector<std::string> controls;
};

const std::vector<WindowCase>& WindowCases() {
  static const std::vector<WindowCase> cases = {
      // Main frame, navigation and dialogs.
      {"left_navigation_bar/navigation_bar.xml", nullptr,
       {"headavatar_btn", "headavatar", "user_info", "user_name", "expired_box", "expired_date", "expired_date_btn",
        "login_btn", "new_user_tips", "main_btnb", "game_acc_btnb", "Image", "game_recharge_btnb", "repurchase_btn",
        "useold"}},
      {"main/main.xml", nullptr, {"mainbox", "banner_cef_control", "more", "msg_list", "a1", "a2"}},
      {"broadcast/broadcast.xml", "750,519",
       {"broadcastbox", "msg_list", "close_btn", "msg_cef_control", "msg_cef_control_dev"}},
      {"broadcast/msgitem.xml", nullptr, {"announce_item", "id", "readedflag", "title", "publishtime"}},
      {"broadcast/msgitem2.xml", nullptr, {"announce_item", "itembox", "id", "readedflag", "title"}},
      {"prompt/prompt.xml", "320,325", {"dialog_title_lb", "prompt_closebtn", "error_text_lb", "cancel_btn", "ok_btn"}},
      {"prompt/success_toast.xml", "285,80", {"main_title", "content"}},
      {"prompt/versionlow.xml", "560,325", {"richediturl", "ok_btn"}},
      {"menu/set_menu.xml", "150,226",
       {"myrealnameauthbtn", "mycenterbtn", "acc_tool_btn", "system_set_btn", "about_btn", "quit_user_btn",
        "exit_btn"}},
      {"menu/userinfo_menu.xml", "265,255",
       {"headavatar", "user_name", "user_id", "vip_btn1", "vip_btn2", "lb_tip_expire_time", "mycenterbtn",
        "quit_user_btn", "invite_btn"}},
      {"setting/settingform.xml", "635,400",
       {"normalarea", "accarea", "downloadarea", "normalset", "accset", "autostart", "notwarn", "autologin",
        "close_min", "close_quit", "module_0", "module_1", "module_2", "module_3", "fast_model",
        "compatible_model", "close_btn", "cancel", "yes"}},
      {"setting/oldversion.xml", "560,547",
       {"close_btn", "dianxin", "yidong", "liantong", "jiaoyuwang", "wangba", "qita", "delay", "lost", "accbad",
        "ping", "noenter", "other", "advicetext", "png_list", "feed_add_image", "qqname", "submitanddownload"}},
      {"setting/png_mode.xml", nullptr, {"add_image", "delete_image"}},
      {"about/about.xml", "320,430", {"closebtn", "label_ver", "gw_url", "user_url"}},
      {"exit/exit.xml", "356,256", {"closebtn", "exit_close_min", "exit_close_quit", "notwarn", "yes"}},
      {"game_report/game_report.xml", "560,325",
       {"closebtn", "gameacc_option", "advise_option", "report_vb", "report_finsh_vb", "game_demand_vb",
        "advise_vb", "game_name_edit", "game_name_none_lb", "advise_edit", "advise_none_lb", "report_ok_btn"}},
      {"mainpopdialog_xml/other_process.xml", "550,350", {"close_btn", "process_tips", "yes"}},
      {"recharge/recharge_tips.xml", "500,285", {"closebtn", "ok_btn"}},
      {"login/login.xml", "306,480", {"loginbox", "login_cef_control", "login_cef_control_dev"}},
      {"mycenter/mycenter.xml", "635,400", {"centerbox", "close_btn", "center_cef_control", "cef_control_dev"}},
      {"recharge/recharge.xml", "890,510", {"centerbox", "recharge_cef_control", "cef_control_dev"}},
      {"recharge/recommend_recharge.xml", "788,507", {"centerbox", "recharge_cef_control", "cef_control_dev"}},
      {"recharge/repurchasewnd.xml", "500,505", {"centerbox", "recharge_cef_control", "cef_control_dev"}},
      {"realnameauthor/realnameauthor.xml", "520,392",
       {"realnameauthbox", "rnclose_btn", "center_cef_control", "cef_control_dev"}},
      {"realnameauthor/norealnameauthor.xml", "520,392",
       {"realnameauthbox", "close_btn", "center_cef_control", "cef_control_dev"}},
      // Game acceleration.
      {"game_acc/game_acc.xml", nullptr,
       {"acc_pane", "my_acc_btn", "often_play_btn", "all_btn", "plat_btn", "steam_btn", "origin_btn", "uplay_btn",
        "epic_btn", "acc_and_list_vb"}},
      {"game_acc/acc.xml", nullptr,
       {"current_acc_pane", "current_game_btn", "acc_hint", "add_cartoon", "replace_cartoon", "accing_cartoon",
        "game_name_lb", "straight_time_h", "straight_time_m", "straight_time_s", "monitor_btn", "delay_data_lb",
        "promote_data_lb", "loss_data_lb", "flow_data_lb", "delay_unit", "promote_unit", "loss_unit", "flush_unit",
        "svr_btnb", "svr_lb", "area_btnb", "area_lb", "node_btnb", "node_lb", "node_lbtn", "model_btnb", "model_lb",
        "model_lbtn", "start_acc_btn", "accelerate_progress_btn", "start_stop_path_vb", "start_game_btn",
        "stop_acc_btn", "game_path_btn", "adv1", "adv2", "net_tips", "btn_feed_addgroup", "norealauth_box",
        "tips_closebtn", "gotoauth_btn", "realauthprotect_box", "tips_proclosebtn", "protectok_btn",
        "realauthtimeprotect_box", "tips_time", "tips_protimeclosebtn", "protecttimeok_btn"}},
      {"game_acc/acc_fix.xml", nullptr,
       {"current_acc_pane", "current_game_btn", "acc_hint", "add_cartoon", "replace_cartoon", "accing_cartoon",
        "game_name_lb", "straight_time_h", "straight_time_m", "straight_time_s", "monitor_btn", "delay_data_lb",
        "promote_data_lb", "loss_data_lb", "flow_data_lb", "delay_unit", "promote_unit", "loss_unit", "flush_unit",
        "svr_btnb", "svr_lb", "area_btnb", "area_lb", "node_btnb", "node_lb", "model_btnb", "model_lb",
        "start_acc_btn", "accelerate_progress_btn", "start_stop_path_vb", "start_game_btn", "stop_acc_btn",
        "game_path_btn", "net_tips"}},
      {"game_acc/game_list.xml", nullptr, {"game_list_pane", "game_list_tlb", "nogame"}},
      {"game_acc/game_mode.xml", nullptr, {"game_box", "game_logo", "game_name", "game_server", "loc_tip", "model_close"}},
      {"search/search.xml", nullptr, {"search_edit", "search_btn"}},
      {"search/search_ret.xml", "210,350",
       {"hot_and_history_vb", "acc_download_vb", "report_vb", "clear_empty_btn", "search_history_tlb", "empty",
        "search_hot_tlb", "search_acc_tlb", "search_download_tlb", "game_report_btn"}},
      {"search/search_mode.xml", nullptr, {"history_game_lb"}},
      {"platform/platform_list.xml", "600,450",
       {"box_1", "box_2", "box_3", "box_4", "plat_1", "plat_2", "plat_3", "plat_4", "plat_image", "plat_name",
        "game_path", "select_path", "ok_btn", "closebtn"}},
      {"set_game_path/set_startgame_path.xml", "560,325", {"game_path_edit", "select_path_btn", "ok_btn", "closebtn"}},
      {"svr_area_node/common_wnd.xml", "705,493",
       {"select_svr_btn", "select_area_btn", "select_node_btn", "btn_selected", "dialog_close_btn", "game_name_com",
        "line1", "svr_btnb", "svr_lb_com", "line2", "node_lb_com", "line3", "model_lb_com", "mode_combo",
        "custom_combo_bk", "custom_combo", "ccm_text", "cc_rec", "combo_drop_btn", "pane_vb"}},
      {"svr_area_node/combo_item.xml", nullptr, {"operator_box", "loc_tip", "cm_text", "c_rec"}},
      {"svr_area_node/svr.xml", nullptr, {"svr_box", "svr_list_tlb"}},
      {"svr_area_node/svr_mode.xml", nullptr, {"server_box", "game_name"}},
      {"svr_area_node/node.xml", nullptr, {"node_box", "mobile_list_tlb", "select_node_ok"}},
      {"svr_area_node/node_mode_ex.xml", nullptr,
       {"operator_box", "line_name", "ispname", "mode_lb", "delay_time", "time_unit", "loc_tip"}},
      {"monitor/monitor.xml", "750,519", {"acc_net_btn", "acc_log_btn", "btn_selected", "closebtn", "acc_net_vb"}},
      {"monitor/monitor_net.xml", nullptr,
       {"totaldelay", "totalmissedrate", "accgamename", "currentnode", "usernetdelay", "usermissedrate",
        "publicnetdelay", "publicmissedrate", "speciallinedelay", "specialmissedrate", "oneminute", "fiveminute",
        "tenminute", "chartregion"}},
      {"monitor/monitor_log.xml", nullptr, {"monitor_log", "copy_log_btn"}},
      {"repair_tool/repair_tool.xml", "635,523",
       {"closebtn", "repair_dev", "clear_dev", "dns_dev", "net_dev", "net_repair", "clear_buf", "dns_combo",
        "set_dns", "net_card_repair", "repiar_cartoon", "clear_cartoon", "net_cartoon"}},
      {"mainpopdialog_xml/combo_item.xml", nullptr, {}},
      {"mainpopdialog_xml/repair.xml", "349,96", {"repair_tool_vb"}},
      {"mainpopdialog_xml/repair_tips.xml", nullptr, {"repair_hb", "repair_success_hb", "repair_lb", "repair_success_lb"}},
  };
  return cases;
}

TEST(UiSkins, WindowsHaveTheirSizesAndEveryControlTheCodeLooksUp) {
  const Archive& archive = BuiltArchive();
  ASSERT_FALSE(archive.empty()) << "bin/resources.zip missing";
  for (const auto& c : WindowCases()) {
    Skin skin(archive, c.skin);
    ASSERT_TRUE(skin.loaded()) << c.skin;
    ASSERT_TRUE(skin.window()) << c.skin << ": no Window element";
    if (c.size) {
      EXPECT_STREQ(skin.window().attribute("size").value(), c.size) << c.skin;
    }
    for (const auto& name : c.controls) EXPECT_TRUE(skin.Find(name)) << c.skin << ": " << name;
  }
}

// Entries the shipped skins keep only as comments, or never had: the code binds them only when
// a skin provides them, so the windows must work without them.
TEST(UiSkins, ControlsLeftOutOfTheShippedSkinsAreAbsent) {
  const Archive& archive = BuiltArchive();
  ASSERT_FALSE(archive.empty());
  const std::vector<std::pair<std::string, std::string>> absent = {
      {"menu/set_menu.xml", "feed_back_btn"},
      {"menu/set_menu.xml", "kf_btn"},
      {"menu/userinfo_menu.xml", "feed_back_btn"},
      {"left_navigation_bar/navigation_bar.xml", "user_id"},
      {"game_acc/game_acc.xml", "free_btn"},
      {"game_report/game_report.xml", "gamedown_option"},
      {"svr_area_node/node.xml", "mobile_state_lb"},
      {"svr_area_node/node.xml", "recommend_mobile_btn"},
      {"svr_area_node/node.xml", "dx_mobile_btn"},
      {"game_acc/acc_fix.xml", "node_lbtn"},
      {"game_acc/acc_fix.xml", "model_lbtn"},
      {"game_acc/acc_fix.xml", "norealauth_box"},
      {"game_acc/acc_fix.xml", "realauthprotect_box"},
      {"game_acc/acc_fix.xml", "realauthtimeprotect_box"},
  };
  for (const auto& [skin_name, control] : absent) {
    Skin skin(archive, skin_name);
    ASSERT_TRUE(skin.loaded()) << skin_name;
    EXPECT_FALSE(skin.Find(control)) << skin_name << ": " << control;
  }
}

// Initial texts, states, visibility and sizes that the code's behaviour starts from.
TEST(UiSkins, InitialTextsStatesAndVisibility) {
  const Archive& archive = BuiltArchive();
  ASSERT_FALSE(archive.empty());
  struct Row {
    const char* skin;
    const char* control;
    const char* attribute;
    const char* value;
  };
  const Row rows[] = {
      {"left_navigation_bar/navigation_bar.xml", "user_info", "visible", "false"},
      {"left_navigation_bar/navigation_bar.xml", "expired_box", "visible", "false"},
      {"left_navigation_bar/navigation_bar.xml", "expired_date", "width", "95"},
      {"left_navigation_bar/navigation_bar.xml", "headavatar_btn", "width", "62"},
      {"left_navigation_bar/navigation_bar.xml", "headavatar", "width", "60"},
      {"left_navigation_bar/navigation_bar.xml", "headavatar", "bkimage", "left_navigation_bar_icon/head_image1.png"},
      {"left_navigation_bar/navigation_bar.xml", "login_btn", "text", "点击登录"},
      {"left_navigation_bar/navigation_bar.xml", "main_btnb", "state", "pushed"},
      {"left_navigation_bar/navigation_bar.xml", "game_recharge_btnb", "visible", "false"},
      {"left_navigation_bar/navigation_bar.xml", "repurchase_btn", "visible", "false"},
      {"main/main.xml", "banner_cef_control", "visible", "false"},
      {"main/main.xml", "more", "text", "查看更多"},
      {"main/main.xml", "msg_list", "columns", "1"},
      {"main/main.xml", "msg_list", "vscrollbar", "false"},
      {"main/main.xml", "a1", "height", "140"},
      {"main/main.xml", "a1", "bkimage", "main_icon/g1.png"},
      {"main/main.xml", "a2", "bkimage", "main_icon/g2.png"},
      {"broadcast/broadcast.xml", "msg_cef_control", "visible", "false"},
      {"broadcast/broadcast.xml", "msg_cef_control", "width", "484"},
      {"broadcast/broadcast.xml", "msg_cef_control", "height", "449"},
      {"broadcast/broadcast.xml", "msg_cef_control_dev", "visible", "false"},
      {"broadcast/broadcast.xml", "msg_list", "vscrollbar", "true"},
      {"broadcast/msgitem.xml", "announce_item", "width", "406"},
      {"broadcast/msgitem.xml", "id", "visible", "false"},
      {"broadcast/msgitem.xml", "readedflag", "width", "15"},
      {"broadcast/msgitem.xml", "publishtime", "text", "今天"},
      {"broadcast/msgitem2.xml", "announce_item", "height", "50"},
      {"broadcast/msgitem2.xml", "itembox", "normalimage",
       "file='main_icon/selectednews.png' source='0,0,266,50' dest='0,0,266,50'"},
      {"broadcast/msgitem2.xml", "readedflag", "bkimage", "main_icon/covernew.png"},
      {"prompt/prompt.xml", "dialog_title_lb", "text", "温馨提示"},
      {"prompt/prompt.xml", "cancel_btn", "text", "取消"},
      {"prompt/prompt.xml", "ok_btn", "text", "确定"},
      {"prompt/success_toast.xml", "main_title", "text", "上报成功"},
      {"prompt/versionlow.xml", "ok_btn", "text", "下载最新版"},
      {"menu/set_menu.xml", "myrealnameauthbtn", "text", "未实名认证"},
      {"menu/set_menu.xml", "mycenterbtn", "text", "个人中心"},
      {"menu/set_menu.xml", "acc_tool_btn", "text", "加速工具"},
      {"menu/set_menu.xml", "system_set_btn", "text", "系统设置"},
      {"menu/set_menu.xml", "about_btn", "text", "关于Kestrun"},
      {"menu/set_menu.xml", "quit_user_btn", "text", "切换账户"},
      {"menu/set_menu.xml", "exit_btn", "text", "退出"},
      {"menu/set_menu.xml", "exit_btn", "class", "set_menu"},
      {"menu/userinfo_menu.xml", "headavatar", "width", "40"},
      {"menu/userinfo_menu.xml", "invite_btn", "visible", "false"},
      {"menu/userinfo_menu.xml", "mycenterbtn", "text", "账号安全"},
      {"menu/userinfo_menu.xml", "quit_user_btn", "text", "退出账号"},
      {"setting/settingform.xml", "normalset", "text", "常规设置"},
      {"setting/settingform.xml", "accset", "text", "加速设置"},
      {"setting/settingform.xml", "module_2", "visible", "false"},
      {"setting/settingform.xml", "module_3", "visible", "false"},
      {"setting/settingform.xml", "downloadarea", "visible", "false"},
      {"setting/settingform.xml", "close_quit", "text", "退出主程序"},
      {"setting/oldversion.xml", "dianxin", "selected", "true"},
      {"setting/oldversion.xml", "qqname", "prompttext", "请输入QQ"},
      {"setting/png_mode.xml", "png_item", "width", "60"},
      {"setting/png_mode.xml", "png_item", "height", "60"},
      {"about/about.xml", "label_ver", "text", "0.0.0.0"},
      {"about/about.xml", "gw_url", "text", "官方网站"},
      {"about/about.xml", "user_url", "text", "用户协议"},
      {"exit/exit.xml", "exit_close_min", "selected", "true"},
      {"exit/exit.xml", "exit_close_quit", "text", "退出加速器"},
      {"exit/exit.xml", "notwarn", "text", "不再提醒"},
      {"game_report/game_report.xml", "gameacc_option", "selected", "true"},
      {"game_report/game_report.xml", "advise_option", "text", "功能需求建议"},
      {"game_report/game_report.xml", "advise_vb", "visible", "false"},
      {"game_report/game_report.xml", "game_name_none_lb", "visible", "false"},
      {"game_report/game_report.xml", "advise_none_lb", "visible", "false"},
      {"game_report/game_report.xml", "report_finsh_vb", "visible", "false"},
      {"game_report/game_report.xml", "report_finsh_vb", "float", "true"},
      {"game_report/game_report.xml", "game_name_edit", "prompttext", "请输入游戏名称"},
      {"mainpopdialog_xml/other_process.xml", "yes", "text", "知道了"},
      {"recharge/recharge_tips.xml", "ok_btn", "text", "去充值"},
      {"game_acc/game_acc.xml", "all_btn", "text", "全部(0款)"},
      {"game_acc/game_acc.xml", "my_acc_btn", "text", "我的加速"},
      {"game_acc/acc.xml", "current_acc_pane", "visible", "false"},  // the list shows first
      {"game_acc/acc_fix.xml", "current_acc_pane", "visible", "false"},
      {"game_acc/game_acc.xml", "acc_pane", "visible", "false"},  // the home page shows first
      {"game_acc/game_acc.xml", "all_btn", "state", "pushed"},
      {"game_acc/acc.xml", "current_game_btn", "width", "190"},
      {"game_acc/acc.xml", "current_game_btn", "height", "278"},
      {"game_acc/acc.xml", "current_game_btn", "bkimage",
       "file='game_acc_icon/add_game.png' source='2090,278,2280,556'"},
      {"game_acc/acc.xml", "acc_hint", "visible", "false"},
      {"game_acc/acc.xml", "add_cartoon", "visible", "false"},
      {"game_acc/acc.xml", "add_cartoon", "mouse", "false"},
      {"game_acc/acc.xml", "replace_cartoon", "text", "替换游戏"},
      {"game_acc/acc.xml", "accing_cartoon", "visible", "false"},
      {"game_acc/acc.xml", "game_name_lb", "text", "暂无游戏"},
      {"game_acc/acc.xml", "straight_time_s", "text", "00"},
      {"game_acc/acc.xml", "delay_unit", "text", "MS"},
      {"game_acc/acc.xml", "flush_unit", "text", "M"},
      {"game_acc/acc.xml", "svr_lb", "text", "区服"},
      {"game_acc/acc.xml", "area_btnb", "enabled", "false"},
      {"game_acc/acc.xml", "node_btnb", "visible", "false"},
      {"game_acc/acc.xml", "node_btnb", "width", "0"},
      {"game_acc/acc.xml", "node_lb", "visible", "false"},
      {"game_acc/acc.xml", "node_lbtn", "mouse", "false"},
      {"game_acc/acc.xml", "model_btnb", "visible", "false"},
      {"game_acc/acc.xml", "model_lbtn", "text", "模式"},
      {"game_acc/acc.xml", "start_acc_btn", "text", "开始加速"},
      {"game_acc/acc.xml", "start_acc_btn", "enabled", "false"},
      {"game_acc/acc.xml", "start_acc_btn", "width", "164"},
      {"game_acc/acc.xml", "accelerate_progress_btn", "visible", "false"},
      {"game_acc/acc.xml", "accelerate_progress_btn", "width", "164"},
      {"game_acc/acc.xml", "accelerate_progress_btn", "text", "开启加速中..."},
      {"game_acc/acc.xml", "start_stop_path_vb", "visible", "false"},
      {"game_acc/acc.xml", "stop_acc_btn", "text", "停止加速"},
      {"game_acc/acc.xml", "adv1", "width", "388"},
      {"game_acc/acc.xml", "adv2", "bkimage", "game_acc_icon/g2.png"},
      {"game_acc/acc.xml", "net_tips", "visible", "false"},
      {"game_acc/acc.xml", "norealauth_box", "visible", "false"},
      {"game_acc/acc.xml", "realauthprotect_box", "visible", "false"},
      {"game_acc/acc.xml", "realauthtimeprotect_box", "visible", "false"},
      {"game_acc/acc.xml", "tips_time", "normaltextcolor", "mycolor_tips_protime"},
      {"game_acc/acc_fix.xml", "svr_btnb", "width", "100"},
      {"game_acc/acc_fix.xml", "model_btnb", "enabled", "false"},
      {"game_acc/game_list.xml", "game_list_tlb", "columns", "6"},
      {"game_acc/game_mode.xml", "game_box", "visible", "false"},
      {"game_acc/game_mode.xml", "game_box", "width", "114"},
      {"game_acc/game_mode.xml", "game_logo", "bkimage", "game_acc_icon/deafult_game_samll.png"},
      {"game_acc/game_mode.xml", "model_close", "visible", "false"},
      {"search/search.xml", "search_edit", "width", "188"},
      {"search/search.xml", "search_edit", "prompttext", "搜索游戏名称"},
      {"search/search_ret.xml", "search_acc_tlb", "height", "340"},
      {"search/search_ret.xml", "search_download_tlb", "height", "0"},
      {"search/search_ret.xml", "search_download_tlb", "visible", "false"},
      {"search/search_ret.xml", "clear_empty_btn", "text", "清空"},
      {"search/search_ret.xml", "game_report_btn", "text", "游戏上报"},
      {"search/search_mode.xml", "search_item", "class", "listitem_qm"},
      {"search/search_mode.xml", "history_game_lb", "normaltextcolor", "white1"},
      {"search/search_mode.xml", "history_game_lb", "hottextcolor", "my_color00FFEE"},
      {"platform/platform_list.xml", "box_1", "visible", "false"},
      {"platform/platform_list.xml", "select_path", "text", "修改"},
      {"platform/platform_list.xml", "ok_btn", "text", "启动游戏"},
      {"set_game_path/set_startgame_path.xml", "game_path_edit", "prompttext", "请指定一个有效的游戏平台/游戏文件路径"},
      {"svr_area_node/common_wnd.xml", "select_svr_btn", "state", "pushed"},
      {"svr_area_node/common_wnd.xml", "select_area_btn", "visible", "false"},
      {"svr_area_node/common_wnd.xml", "custom_combo_bk", "visible", "false"},
      {"svr_area_node/common_wnd.xml", "node_lb_com", "visible", "false"},
      {"svr_area_node/common_wnd.xml", "cc_rec", "bkimage", "svr_area_node_icon/recommend_node.png"},
      {"svr_area_node/combo_item.xml", "operator_box", "width", "134"},
      {"svr_area_node/combo_item.xml", "c_rec", "visible", "false"},
      {"svr_area_node/svr.xml", "svr_list_tlb", "columns", "4"},
      {"svr_area_node/svr.xml", "svr_list_tlb", "childmargin", "15"},
      {"svr_area_node/svr_mode.xml", "server_box", "class", "svr_node"},
      {"svr_area_node/node.xml", "mobile_list_tlb", "columns", "1"},
      {"svr_area_node/node.xml", "select_node_ok", "text", "确定"},
      {"svr_area_node/node_mode_ex.xml", "operator_box", "width", "605"},
      {"svr_area_node/node_mode_ex.xml", "operator_box", "visible", "false"},
      {"svr_area_node/node_mode_ex.xml", "loc_tip", "bkimage", "svr_area_node_icon/selected_node.png"},
      {"monitor/monitor.xml", "acc_net_btn", "state", "pushed"},
      {"monitor/monitor_net.xml", "oneminute", "state", "pushed"},
      {"monitor/monitor_net.xml", "oneminute", "text", "1分钟"},
      {"monitor/monitor_net.xml", "totaldelay", "text", "00"},
      {"monitor/monitor_net.xml", "totalmissedrate", "text", "0"},
      {"monitor/monitor_net.xml", "usernetdelay", "text", "00ms"},
      {"monitor/monitor_net.xml", "specialmissedrate", "text", "0%"},
      {"monitor/monitor_net.xml", "chartregion", "pos", "56,10,685,150"},
      {"monitor/monitor_log.xml", "monitor_log", "height", "323"},
      {"monitor/monitor_log.xml", "monitor_log", "readonly", "true"},
      {"monitor/monitor_log.xml", "copy_log_btn", "text", "复制日志"},
      {"repair_tool/repair_tool.xml", "repair_dev", "width", "575"},
      {"repair_tool/repair_tool.xml", "repair_dev", "height", "100"},
      {"repair_tool/repair_tool.xml", "repiar_cartoon", "bkimage", "file='repair_tool_icon/frames.png' source='0,0,14,100'"},
      {"repair_tool/repair_tool.xml", "dns_combo", "width", "80"},
      {"repair_tool/repair_tool.xml", "set_dns", "width", "40"},
      {"repair_tool/repair_tool.xml", "net_repair", "text", "网络修复"},
      {"mainpopdialog_xml/repair_tips.xml", "repair_hb", "visible", "false"},
      {"mainpopdialog_xml/repair_tips.xml", "repair_hb", "height", "39"},
      {"mainpopdialog_xml/repair_tips.xml", "repair_lb", "text", "网络正在修复中..."},
      {"mainpopdialog_xml/repair_tips.xml", "repair_success_lb", "text", "网络已经修复成功..."},
  };
  for (const auto& r : rows) {
    Skin skin(archive, r.skin);
    ASSERT_TRUE(skin.loaded()) << r.skin;
    pugi::xml_node n = skin.Find(r.control);
    ASSERT_TRUE(n) << r.skin << ": " << r.control;
    EXPECT_STREQ(n.attribute(r.attribute).value(), r.value) << r.skin << ": " << r.control << " " << r.attribute;
  }
  // Visible at start: the absence of visible="false".
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"left_navigation_bar/navigation_bar.xml", "login_btn"},
      {"left_navigation_bar/navigation_bar.xml", "new_user_tips"},
      {"left_navigation_bar/navigation_bar.xml", "useold"},
      {"main/main.xml", "mainbox"},
      {"mainpopdialog_xml/repair_tips.xml", "repair_success_hb"},
      {"game_acc/acc.xml", "svr_btnb"},
      {"game_acc/game_list.xml", "game_list_pane"},
      {"game_acc/game_list.xml", "game_list_tlb"},
      {"repair_tool/repair_tool.xml", "set_dns"},
  };
  for (const auto& [skin_name, control] : shown) {
    Skin skin(archive, skin_name);
    pugi::xml_node n = skin.Find(control);
    ASSERT_TRUE(n) << skin_name << ": " << control;
    EXPECT_STRNE(n.attribute("visible").value(), "false") << skin_name << ": " << control;
  }
}

// A list item skin holds one ListContainerElement at the top level: its attributes apply to the
// new item itself and its children become the item's children.
TEST(UiSkins, ListItemSkinsHoldOneListElement) {
  const Archive& archive = BuiltArchive();
  ASSERT_FALSE(archive.empty());
  for (const char* name : {"broadcast/msgitem.xml", "broadcast/msgitem2.xml", "setting/png_mode.xml",
                           "game_acc/game_mode.xml", "search/search_mode.xml", "svr_area_node/combo_item.xml",
                           "svr_area_node/svr_mode.xml", "svr_area_node/node_mode_ex.xml",
                           "mainpopdialog_xml/combo_item.xml"}) {
    Skin skin(archive, name);
    ASSERT_TRUE(skin.loaded()) << name;
    std::vector<std::string> tops;
    for (auto child : skin.window().children()) {
      if (child.type() == pugi::node_element) tops.push_back(child.name());
    }
    ASSERT_EQ(tops.size(), 1u) << name;
    EXPECT_EQ(tops[0], "ListContainerElement") << name;
  }
}

// Pictures the code names in its own image texts, with the size its source rectangles need
// (0 x 0: only present). Names as the code writes them; the archive is searched without regard
// to case, as the client's lookup does.
TEST(UiSkins, PicturesTheCodeNamesExistWithTheirSizes) {
  const Archive& archive = BuiltArchive();
  ASSERT_FALSE(archive.empty());
  struct Row {
    const char* picture;
    int w, h;
  };
  const Row rows[] = {
      {"main_icon/readed-s.png", 30, 15},          // 0,0,15,15 and 15,0,30,15
      {"main_icon/selectednews.png", 532, 50},     // 0,0,266,50 and 266,0,532,50
      {"setting/selected.png", 188, 50},           // 0,0,94,50 and 94,0,188,50
      {"menu_icon/realnameauth.png", 0, 0},
      {"left_navigation_bar_icon/head_image1.png", 0, 0},
      {"game_acc_icon/add_game.png", 2470, 556},   // 13 x 2 frames of 190 x 278
      {"game_acc_icon/replace_game.png", 2470, 556},
      {"game_acc_icon/acc_success.png", 2470, 1390},  // 13 x 5 frames
      {"game_acc_icon/accing.png", 164, 70},       // 0,0,px,45 up to 164; 0,0,0,70
      {"mainframe_icon/deafult_game.png", 0, 0},
      {"mainframe_icon/deafult_game_samll.png", 0, 0},
      {"mainframe_icon/china.png", 0, 0},
      {"repair_tool_icon/frames.png", 350, 100},   // 25 frames of 14 x 100
      {"repair_tool_icon/bk_frames.png", 598, 100},  // right edge steps 23 px past 575
      {"repair_tool_icon/repair_btn.png", 480, 30},
      {"svr_area_node_icon/option.png", 36, 18},   // empty 0..18, ticked 18..36
      {"system_menu_icon/close.png", 104, 26},
      {"mainpopdialog_icon/repair.gif", 49, 39},
      {"mainpopdialog_icon/repair_success.png", 37, 37},
      {"platform_icon/select.png", 0, 0},
      {"platform_icon/unselect.png", 0, 0},
      // Platform icons by the names the launch choices give: "epic" and "wegame" in small letters.
      {"platform_icon/epic.png", 0, 0},
      {"platform_icon/wegame.png", 0, 0},
      {"platform_icon/steam.png", 0, 0},
      {"platform_icon/LOL.png", 0, 0},
      {"platform_icon/origin.png", 0, 0},
      {"platform_icon/uplay.png", 0, 0},
      {"platform_icon/Garena.png", 0, 0},
      {"platform_icon/Riot Games.png", 0, 0},
      {"platform_icon/R星平台.png", 0, 0},
  };
  for (const auto& r : rows) {
    std::string entry = FindPicture(archive, r.picture);
    ASSERT_FALSE(entry.empty()) << r.picture;
    auto size = skincheck::PictureSize(archive.at(entry));
    ASSERT_TRUE(size) << r.picture << ": not a PNG or GIF";
    if (r.w) {
      EXPECT_EQ(size->w, r.w) << r.picture;
      EXPECT_EQ(size->h, r.h) << r.picture;
    }
  }
  EXPECT_TRUE(FindPicture(archive, "platform_icon/nosuch.png").empty());
}

}  // namespace
