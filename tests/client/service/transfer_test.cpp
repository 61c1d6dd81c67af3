// The transfer wrappers against the stand-in service over verified HTTPS on loopback.
#include <curl/curl.h>
#include <glib-object.h>
#include <json/json.h>

#include <filesystem>

#include "../base/machine_root.h"
#include "base/logger.h"
#include "raw_front.h"
#include "service_fixture.h"
#include "support/httptransfer.h"

namespace {

using simsvc::Answer;
using simsvc::RawFrontEnd;

constexpr int64_t kPictureCap = int64_t(64) << 20;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram();
    std::filesystem::create_directories(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log"));
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
  }
  void TearDown() override {
    EXPECT_TRUE(sim_.ProtocolErrors().empty());
    sim_.Stop();
  }
  std::wstring Dest(const std::wstring& name) { return std::wstring(testroot::kExeFolder) + name; }
  std::string Linux(const std::wstring& windows) { return win32::MapPath(windows); }

  kestest::ScopedMachineRoot machine_{"xfer", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase()};
  std::string root_ = machine_.path();
  simsvc::ServiceSim sim_;
};

TEST_F(TransferTest, GetTable) {
  sim_.Route("GET", "/final", [](const simsvc::Request&) { return Answer::Json("{\"final\":1}"); });
  struct Row {
    std::string name;
    Answer answer;
    int code;
    std::string reply;
  };
  std::vector<Row> rows = {
      {"plain", Answer::Json("{\"a\":1}"), CURLE_OK, "{\"a\":1}"},
      {"empty 200", Answer::Empty(), CURLE_OK, ""},
      {"redirect followed", Answer::Redirect("https://api2.kestrun.com/final"), CURLE_OK, "{\"final\":1}"},
      {"redirect to http refused", Answer::Redirect("http://api2.kestrun.com/final"), CURLE_UNSUPPORTED_PROTOCOL, ""},
      // An error page never reaches the caller, which would store it as the document.
      {"500 is a failed transfer", Answer::Status(500, "<?xml version=\"1.0\"?><error/>"), CURLE_HTTP_RETURNED_ERROR, ""},
      {"404 is a failed transfer", Answer::Status(404, "not here"), CURLE_HTTP_RETURNED_ERROR, ""},
      {"black hole times out", Answer::BlackHole(), CURLE_OPERATION_TIMEDOUT, ""},
  };
  for (const Row& row : rows) {
    sim_.Script("GET", "/doc", row.answer);
    std::string reply;
    // Only the black hole waits for its time-out; the other rows get one far beyond any
    // machine's TLS set-up, so a loaded machine cannot turn them into time-outs.
    long timeout = row.code == CURLE_OPERATION_TIMEDOUT ? 2 : 600;
    EXPECT_EQ(HttpGet("https://api.kestrun.com/doc", &reply, timeout), row.code) << row.name;
    EXPECT_EQ(reply, row.reply) << row.name;
    sim_.Release();
  }
  auto requests = sim_.Requests("/doc");
  ASSERT_EQ(requests.size(), rows.size());
  EXPECT_EQ(requests[0].host, "api.kestrun.com");
  EXPECT_EQ(sim_.Count("/final"), 1);  // the http redirect was not followed
}

TEST_F(TransferTest, CertificatesAreVerifiedAgainstTheRealName) {
  struct Row {
    simsvc::CertKind kind;
    int code;
  };
  for (const Row& row : {Row{simsvc::CertKind::kGood, CURLE_OK}, Row{simsvc::CertKind::kUnknownCa, CURLE_PEER_FAILED_VERIFICATION},
                         Row{simsvc::CertKind::kWrongName, CURLE_PEER_FAILED_VERIFICATION},
                         Row{simsvc::CertKind::kExpired, CURLE_PEER_FAILED_VERIFICATION}}) {
    RawFrontEnd raw(sim_.Ca(), "api.kestrun.com", row.kind);
    svctest::PointTransfersAt(sim_, {{"api.kestrun.com", raw.Port()}});
    std::string reply;
    EXPECT_EQ(HttpGet("https://api.kestrun.com/tools/system_time", &reply, 600), row.code) << static_cast<int>(row.kind);
    EXPECT_EQ(raw.RawRequests().size(), row.code == CURLE_OK ? 1u : 0u);  // nothing sent over a refused link
  }
  // Without the test CA the system trust store knows nothing of the stand-in.
  svctest::PointTransfersAt(sim_);
  TransferSettings settings = GetTransferSettings();
  settings.caFile.clear();
  SetTransferSettings(settings);
  std::string reply;
  EXPECT_EQ(HttpGet("https://api.kestrun.com/tools/system_time", &reply, 600), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(TransferTest, JsonPostHeaderLinesInOrder) {
  RawFrontEnd raw(sim_.Ca(), "api.kestrun.com");
  svctest::PointTransfersAt(sim_, {{"api.kestrun.com", raw.Port()}});
  std::vector<std::string> seen;
  TransferSettings settings = GetTransferSettings();
  std::vector<std::string> observed;
  std::mutex m;
  settings.observer = [&](const char* wrapper, const std::string& url, bool dns) {
    std::lock_guard<std::mutex> lock(m);
    observed.push_back(std::string(wrapper) + " " + url + (dns ? " dns" : ""));
  };
  SetTransferSettings(settings);
  std::string reply;
  ASSERT_EQ(HttpPostJson("https://api.kestrun.com/client/sso", &reply, "BODY", 0), CURLE_OK);
  ASSERT_EQ(HttpPostJsonWithHeader("https://api.kestrun.com/client/x", &reply, "QR", "User-Agent: RequestTime/2026-1-2 3:4:5", 2),
            CURLE_OK);
  auto requests = raw.RawRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> fixed = {
      "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US) AppleWebKit/534.3 (KHTML, like Gecko) "
      "Chrome/6.0.472.63 Safari/534.3",
      "Charset: UTF-8", "Connection: keep-alive", "Content-Type:application/json;charset=UTF-8"};
  for (size_t r = 0; r < 2; ++r) {
    std::vector<std::string> expected = fixed;
    if (r == 1) expected[0] = "User-Agent: RequestTime/2026-1-2 3:4:5";
    std::vector<std::string> ours;
    for (const std::string& line : RawFrontEnd::HeaderLines(requests[r])) {
      for (const std::string& e : expected) {
        if (line == e) ours.push_back(line);
      }
      if (line.rfind("User-Agent", 0) == 0) {
        EXPECT_EQ(line, expected[0]);
      }
    }
    EXPECT_EQ(ours, expected) << requests[r];
  }
  EXPECT_EQ(RawFrontEnd::BodyOf(requests[0]), "BODY");
  EXPECT_EQ(RawFrontEnd::BodyOf(requests[1]), "QR");
  EXPECT_EQ(observed, (std::vector<std::string>{"HttpPostJson https://api.kestrun.com/client/sso",
                                                "HttpPostJsonWithHeader https://api.kestrun.com/client/x dns"}));
}

// The names of a multipart body's parts, in order.
std::vector<std::string> PartNames(const std::string& body) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = body.find("Content-Disposition: form-data; name=\"", pos)) != std::string::npos) {
    pos += 38;
    names.push_back(body.substr(pos, body.find('"', pos) - pos));
  }
  return names;
}

TEST_F(TransferTest, FormsKeepTheirPartOrder) {
  RawFrontEnd raw(sim_.Ca(), "api.kestrun.com");
  svctest::PointTransfersAt(sim_, {{"api.kestrun.com", raw.Port()}});
  std::wstring file = Dest(L"log\\dump 1.zip");
  testroot::WriteBytes(Linux(file), "zipbytes");
  std::string reply;
  ASSERT_EQ(HttpUploadFile("https://api.kestrun.com/up", {}, file, &reply), CURLE_OK);
  ASSERT_EQ(HttpUploadFile("https://api.kestrun.com/up", {{"b", "2"}, {"a", "1"}}, file, &reply), CURLE_OK);
  ASSERT_EQ(HttpPostForm("https://api.kestrun.com/form", {{"z", "9"}, {"y", "8"}}, &reply), CURLE_OK);
  auto requests = raw.RawRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(PartNames(requests[0]), (std::vector<std::string>{"file", "filename", "submit"}));
  EXPECT_EQ(PartNames(requests[1]), (std::vector<std::string>{"b", "a", "file", "filename", "submit"}));
  EXPECT_EQ(PartNames(requests[2]), (std::vector<std::string>{"z", "y", "submit"}));
  EXPECT_NE(requests[0].find("zipbytes"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\n\r\ndump 1.zip\r\n"), std::string::npos);  // the "filename" part
  EXPECT_NE(requests[0].find("application/octet-stream"), std::string::npos);
}

TEST_F(TransferTest, DownLoadFileTable) {
  std::wstring dest = Dest(L"pic.png");
  testroot::WriteBytes(Linux(dest), "old");
  struct Row {
    std::string name;
    std::string url;
    std::wstring dest;
    bool result;
    std::string content;  // of dest afterwards; "PNG" for a loadable picture, "" for no file
  };
  std::vector<Row> rows = {
      {"empty URL", "", Dest(L"none.png"), false, ""},
      {"missing folder", "https://res.kestrun.com/pic/a.png", Dest(L"nofolder\\a.png"), false, ""},
      {"unreachable host", "https://nohost.kestrun.com/pic/a.png", Dest(L"none.png"), false, ""},
      {"404 keeps the old file", "https://res.kestrun.com/pic/missing.png", dest, false, "old"},
      {"good", "https://res.kestrun.com/pic/a.png", dest, true, "PNG"},
      {"plain http allowed", "http://res.kestrun.com/pic/b.jpg", Dest(L"b.jpg"), true, "PNG"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DownLoadFile(row.url, row.dest, kPictureCap), row.result) << row.name;
    std::string linux = Linux(row.dest);
    if (row.content.empty()) {
      EXPECT_FALSE(std::filesystem::exists(linux)) << row.name;
    } else if (row.content == "PNG") {
      EXPECT_TRUE(IsLoadableImageFile(row.dest)) << row.name;
    } else {
      EXPECT_EQ(testroot::ReadBytes(linux), row.content) << row.name;
    }
    EXPECT_FALSE(std::filesystem::exists(linux + ".download")) << row.name;
  }
  // A picture cut short is not loadable; an HTML page is not a picture.
  testroot::WriteBytes(Linux(Dest(L"cut.png")), simsvc::PngBytes().substr(0, 40));
  EXPECT_FALSE(IsLoadableImageFile(Dest(L"cut.png")));
  EXPECT_TRUE(DownLoadFile("https://res.kestrun.com/pic/notimage.png", Dest(L"page.png"), kPictureCap));
  EXPECT_FALSE(IsLoadableImageFile(Dest(L"page.png")));
  EXPECT_FALSE(IsLoadableImageFile(Dest(L"nothere.png")));
}

TEST(JsonReaders, JsonToIntTable) {
  struct Row {
    Json::Value value;
    int expected;
  };
  std::vector<Row> rows = {{Json::Value(12), 12},         {Json::Value("-7"), -7},    {Json::Value("42abc"), 42},
                           {Json::Value("abc"), 0},       {Json::Value(3.9), 3},      {Json::Value(-3.9), -3},
                           {Json::Value(true), 0},        {Json::Value(), 0},         {Json::Value(Json::UInt(3000000000u)), 0},
                           {Json::Value(Json::arrayValue), 0}, {Json::Value(Json::objectValue), 0}};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(JsonToInt(rows[i].value), rows[i].expected) << i;
}

TEST(JsonReaders, JsonToStringTable) {
  EXPECT_EQ(JsonToString(Json::Value(" \r\n\tabc d\t\n")), "abc d");
  EXPECT_EQ(JsonToString(Json::Value(5)), "");
  EXPECT_EQ(JsonToString(Json::Value()), "");
  EXPECT_EQ(JsonToString(Json::Value(Json::objectValue)), "");
}

TEST(JsonReaders, ClassifyIspTable) {
  struct Row {
    std::string name;
    int expected;
  };
  for (const Row& row : {Row{"China Mobile", 2}, Row{"  CHINA UNICOM  ", 1}, Row{"unicom and Telecom", 0},
                         Row{"China Telecom", 0}, Row{"", 0}, Row{"Other ISP", 0}}) {
    EXPECT_EQ(ClassifyIsp(row.name), row.expected) << row.name;
  }
}

}  // namespace

// A picture checked on a worker while the UI thread starts GTK could deadlock in GLib's type
// system the first time the pixbuf type is used: the transfer code registers it before main.
// Each test runs in a process of its own, so nothing here has used a picture yet.
TEST(PictureCheck, ThePixbufTypeIsRegisteredBeforeAnyThreadRuns) {
  EXPECT_NE(g_type_from_name("GdkPixbuf"), G_TYPE_INVALID);
}
