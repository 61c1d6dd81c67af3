// API host selection over real HTTPS servers on loopback (the stand-in service's TLS front end
// and test CA); the host interface answers the engine from its own thread.
#include "datacenter/apihostselection.h"
#include "base/string_util.h"
#include "datacenter/clogichelper.h"
#include "dc_fixture.h"
#include "raw_front.h"
#include "sim_certs.h"

namespace dctest {
namespace {

using simsvc::CertKind;
using simsvc::RawFrontEnd;

// A loopback HTTPS server of the stand-in service's raw front end that answers every request
// with a fixed JSON body; addressed by its loopback address.
class ApiServer {
 public:
  ApiServer(const simsvc::TestCa& ca, const std::string& body, CertKind kind = CertKind::kGood)
      : front_(ca, "127.0.0.1", kind) {
    front_.SetDefault(RawFrontEnd::Bytes(RawFrontEnd::HttpReply(200, body)));
  }
  std::wstring BaseUrl(bool slash = true) const {
    return L"https://127.0.0.1:" + std::to_wstring(front_.Port()) + (slash ? L"/" : L"");
  }
  // The paths of the requests received, in order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const std::string& raw : front_.RawRequests()) {
      size_t start = raw.find(' ');
      size_t end = raw.find(' ', start + 1);
      if (start != std::string::npos && end != std::string::npos) paths.push_back(raw.substr(start + 1, end - start - 1));
    }
    return paths;
  }
  // Connections that were accepted, whether or not their handshake succeeded.
  int Connections() const { return front_.Connections(); }

 private:
  RawFrontEnd front_;
};

class ApiHostTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    ca_ = std::make_unique<simsvc::TestCa>();
    caFile_ = root_ + "/test-ca.pem";
    ASSERT_TRUE(ca_->WritePem(caFile_));
    // These servers are addressed by their loopback address: no name mapping.
    TransferSettings transfers = GetTransferSettings();
    transfers.connectTo.clear();
    transfers.msPerSecond = 1000;
    SetTransferSettings(transfers);
    CLogicHelper::SetCaFile(caFile_);
    CLogicHelper::SetProbeTimeoutMs(10000);
    answering_ = std::make_unique<ApiServer>(*ca_, "{\"code\":0,\"data\":{\"Time\":1700000000}}");
    failing_ = std::make_unique<ApiServer>(*ca_, "{\"code\":500}");
    builtin_ = std::make_unique<ApiServer>(*ca_, "{\"time\":1}");
    untrustedServer_ = std::make_unique<ApiServer>(*ca_, "{\"time\":1}", CertKind::kUnknownCa);
    sel().m_builtinHosts[0] = failing_->BaseUrl();
    sel().m_builtinHosts[1] = builtin_->BaseUrl(false);
    sel().m_builtinHosts[2] = failing_->BaseUrl();
  }
  ApiHostSelection& sel() { return dc_->m_apiHostSelection; }
  void SetDocumentHosts(std::vector<std::wstring> hosts) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_buildNumber.apiurls_region1 = std::move(hosts);
  }

  std::unique_ptr<simsvc::TestCa> ca_;
  std::string caFile_;
  std::unique_ptr<ApiServer> answering_, failing_, builtin_, untrustedServer_;
};

TEST_F(ApiHostTest, RegionMinusOneProbesNothing) {
  SetDocumentHosts({answering_->BaseUrl()});
  sel().GetApiBaseUrl();
  sel().ProbeApiBaseUrl();
  EXPECT_EQ(sel().GetCurrentHost(), L"");
  EXPECT_EQ(sel().GetSecondHost(), L"");
  EXPECT_EQ(answering_->Connections() + failing_->Connections() + builtin_->Connections(), 0);
}

TEST_F(ApiHostTest, DocumentHostsFirstThenBuiltinSkippingThePreviousHost) {
  sel().SetRegionIndex(1);
  SetDocumentHosts({failing_->BaseUrl(), answering_->BaseUrl(false)});
  sel().GetApiBaseUrl();
  EXPECT_EQ(sel().GetCurrentHost(), answering_->BaseUrl());  // "/" appended
  EXPECT_EQ(answering_->Paths(), (std::vector<std::string>{"/tools/system_time"}));
  EXPECT_EQ(failing_->Paths().size(), 1u);
  EXPECT_EQ(builtin_->Connections(), 0);
  sel().GetApiBaseUrl();  // a host is chosen: nothing probed again
  EXPECT_EQ(answering_->Paths().size(), 1u);

  // The second form probes the built-in endpoints only.
  sel().ProbeApiBaseUrl();
  EXPECT_EQ(sel().GetSecondHost(), builtin_->BaseUrl());

  // Switching leaves the current host; with only it in the document and built-in endpoints
  // that do not answer, the choice stays empty.
  SetDocumentHosts({answering_->BaseUrl()});
  sel().m_builtinHosts[1] = failing_->BaseUrl();
  EXPECT_EQ(bridge_->SwitchApiHost(), 0);
  EXPECT_EQ(sel().GetPreviousHost(), answering_->BaseUrl());
  EXPECT_EQ(sel().GetCurrentHost(), L"");
  EXPECT_EQ(answering_->Paths().size(), 1u);
}

TEST_F(ApiHostTest, UntrustedCertificateIsRefused) {
  EXPECT_FALSE(CLogicHelper::ProbeApiHost(untrustedServer_->BaseUrl()));
  EXPECT_TRUE(untrustedServer_->Paths().empty());  // nothing was sent over the refused link
  EXPECT_TRUE(CLogicHelper::ProbeApiHost(answering_->BaseUrl()));
  // Without the test CA the system trust store does not know our servers.
  CLogicHelper::SetCaFile("");
  EXPECT_FALSE(CLogicHelper::ProbeApiHost(answering_->BaseUrl()));
  // Only HTTPS is spoken.
  EXPECT_FALSE(CLogicHelper::ProbeApiHost(L"http://127.0.0.1:1/"));
}

TEST_F(ApiHostTest, HostInterfaceAnswersTheEngineFromItsThread) {
  ASSERT_TRUE(dc_->m_clientConfig.Load());
  ASSERT_EQ(LoadEngine(), 0);
  sel().SetRegionIndex(1);
  SetDocumentHosts({answering_->BaseUrl()});
  auto callHost = Api<PFN_DravikTest_CallHost>("DravikTest_CallHost");
  char text[256];
  callHost(0, text, sizeof(text));
  EXPECT_EQ(std::string(text), WideToUtf8(answering_->BaseUrl()));
  // The text handed over stays valid after the selection changes.
  IHostSvrInterface* host = Api<PFN_DravikTest_Host>("DravikTest_Host")();
  ASSERT_EQ(host, static_cast<IHostSvrInterface*>(bridge_));
  const char* kept = host->GetApiUrl();
  sel().m_builtinHosts[1] = failing_->BaseUrl();
  EXPECT_EQ(callHost(2, text, sizeof(text)), 0);
  EXPECT_EQ(std::string(kept), WideToUtf8(answering_->BaseUrl()));
  callHost(0, text, sizeof(text));
  EXPECT_EQ(std::string(text), "");

  struct Row {
    std::string pic;
    std::string expected;
  };
  for (const Row& row : {Row{"https://pic.example/a\\", "https://pic.example/a\\"},
                         Row{"https://pic.example/b", "https://pic.example/b/"}, Row{"", ""}}) {
    {
      std::lock_guard<std::recursive_mutex> lock(sel().m_lock);
      sel().m_secondBaseUrl.clear();
    }
    dc_->m_userSession.m_buildNumber.base_pic_url = row.pic;
    callHost(1, text, sizeof(text));
    EXPECT_EQ(std::string(text), row.expected);
  }

  SettingInfo settings;
  dc_->m_clientConfig.GetSettingInfo(settings);
  settings.accmodel = 2;
  dc_->m_clientConfig.SetSettingInfo(settings);
  EXPECT_EQ(callHost(3, text, sizeof(text)), 2);
}

TEST_F(ApiHostTest, WebBaseUrlAndProgramFolder) {
  struct Row {
    std::string configured;
    std::wstring expected;
  };
  for (const Row& row : {Row{"https://web.example/x", L"https://web.example/x/"},
                         Row{"https://web.example/y\\", L"https://web.example/y\\"},
                         Row{"https://web.example/z/", L"https://web.example/z/"}, Row{"", kBuiltinWebBaseUrl}}) {
    dc_->m_userSession.m_buildNumber.web_base_url = row.configured;
    EXPECT_EQ(GetWebBaseUrl(), row.expected);
  }
  EXPECT_EQ(GetExeDirectory(), kProgramFolder);
  win32::SetModulePathForTest(L"C:\\a\\b\\c.exe");
  EXPECT_EQ(GetExeDirectory(), L"C:\\a\\b\\");
}

}  // namespace
}  // namespace dctest
