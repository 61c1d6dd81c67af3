// The simulated engine's adverts in engine mode, through a copy of the built Dravik.dll in a
// program folder of its own: once the user is signed in (SetUserData) it fetches the script's
// advert pictures from the stand-in service over verified HTTPS into "adimg" beside itself,
// hands the client the local files in its advert blocks and raises event 5; a picture the
// service does not have leaves its advert without a file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "datacenter/engineinterface.h"
#include "service_sim.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_lock;
std::condition_variable g_cond;
std::vector<int32_t> g_events;

void OnEvent(int32_t id, const char*) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_events.push_back(id);
  g_cond.notify_all();
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EngineAdvertsTest, SignedInTheEngineFetchesTheAdvertPicturesAndTellsTheClient) {
  simsvc::ServiceSim sim;
  ASSERT_TRUE(sim.Start());
  std::string tmpl = fs::temp_directory_path().string() + "/kestrun_adverts_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::copy_file(fs::path(KESTRUN_TEST_BIN_DIR) / "Dravik.dll", dir / "Dravik.dll");
  std::ofstream(dir / "script.json") << R"({"adverts": {"delay_ms": 1, "slots": {
    "0": [{"id": 31, "slot": "client_index_ad1", "link": "https://www.kestrun.com/web/activity.html?id=31",
           "picture": "https://res.kestrun.com/pic/ad_index1.png"},
          {"id": 32, "slot": "client_index_ad2", "link": "https://www.kestrun.com/web/activity.html?id=32",
           "picture": "https://res.kestrun.com/pic/missing_ad.png"}],
    "2": [{"id": 41, "slot": "client_popup", "picture": "https://res.kestrun.com/pic/ad_window.png"}]}}})";
  std::string connect;
  for (const std::string& e : sim.ConnectTo()) connect += (connect.empty() ? "" : ",") + e;
  setenv("KESTRUN_CA_FILE", sim.CaFile().c_str(), 1);
  setenv("KESTRUN_CONNECT_TO", connect.c_str(), 1);

  void* engine = dlopen((dir / "Dravik.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << dlerror();
  auto load = reinterpret_cast<int32_t (*)(const char*)>(dlsym(engine, "DravikTest_LoadScript"));
  auto init = reinterpret_cast<int32_t (*)(int32_t, void (*)(int32_t, const char*))>(dlsym(engine, "Init"));
  auto user = reinterpret_cast<int32_t (*)(const char*)>(dlsym(engine, "SetUserData"));
  auto pages = reinterpret_cast<EngineAdvertBlock* (*)()>(dlsym(engine, "GetAvertise"));
  auto popup = reinterpret_cast<EngineAdvertBlock* (*)()>(dlsym(engine, "GetClientAdvertise"));
  auto idle = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(engine, "DravikTest_WaitIdle"));
  ASSERT_TRUE(load && init && user && pages && popup && idle);
  ASSERT_EQ(load((dir / "script.json").c_str()), 1);
  init(1, &OnEvent);
  EXPECT_EQ(pages(), nullptr) << "no adverts before the sign-in";
  user("{\"evn\":\"setmode\", \"mode\":0}");  // not the user's record: nothing fetched
  EXPECT_EQ(idle(10000), 1);
  EXPECT_EQ(pages(), nullptr);
  user("{\"evn\":\"userinfo\",\"token\":\"t\"}");
  {
    std::unique_lock<std::mutex> lock(g_lock);
    ASSERT_TRUE(g_cond.wait_for(lock, std::chrono::seconds(60), [] { return !g_events.empty(); }));
    EXPECT_EQ(g_events, std::vector<int32_t>{5});
  }

  EngineAdvertBlock* block = pages();
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->adverts.size(), 2u);
  const AdvertInfo& first = block->adverts[0];
  EXPECT_EQ(first.id, 31);
  EXPECT_EQ(first.slotName, "client_index_ad1");
  EXPECT_EQ(first.link, "https://www.kestrun.com/web/activity.html?id=31");
  fs::path file = dir / "adimg" / "ad_index1.png";
  std::wstring machine = L"Z:" + file.wstring();
  for (wchar_t& c : machine)
    if (c == L'/') c = L'\\';
  EXPECT_EQ(first.picturePath, machine);
  std::string served = ReadAll(fs::path(KESTRUN_TEST_BIN_DIR) / "sim_pictures" / "ad_index1.png");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(ReadAll(file), served) << "the service's own picture, byte for byte";
  EXPECT_EQ(block->adverts[1].picturePath, L"") << "a picture the service does not have";
  EXPECT_FALSE(fs::exists(dir / "adimg" / "missing_ad.png"));
  ASSERT_NE(popup(), nullptr);
  ASSERT_EQ(popup()->adverts.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "adimg" / "ad_window.png"));
  EXPECT_EQ(sim.Count("/pic/ad_index1.png"), 1);

  EXPECT_EQ(idle(10000), 1);
  load(nullptr);
  unsetenv("KESTRUN_CA_FILE");
  unsetenv("KESTRUN_CONNECT_TO");
  sim.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
