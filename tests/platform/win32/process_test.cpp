#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "win32/iphlpapi.h"
#include "win32_fixture.h"

namespace {

class ProcessTest : public Win32Test {
 protected:
  void TearDown() override {
    win32::SetAdaptersForTest(std::nullopt);
    win32::FailAdaptersForTest(0);
    win32::SetDebugOutputSink(nullptr);
    Win32Test::TearDown();
  }
};

TEST_F(ProcessTest, ThreadIdsAreSmallStableAndDistinct) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::vector<DWORD> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ids, i] { ids[i] = GetCurrentThreadId(); });
  for (auto& t : threads) t.join();
  std::set<DWORD> distinct(ids.begin(), ids.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), 5u);
  for (DWORD id : distinct) EXPECT_LT(id, 1000000u);  // fits the log's six digits
}

TEST_F(ProcessTest, DebugOutputReachesTheSink) {
  std::vector<std::wstring> got;
  win32::SetDebugOutputSink([&got](const std::wstring& s) { got.push_back(s); });
  OutputDebugStringW(L"ReadMachineGuid --->.");
  OutputDebugStringA("read src_channel  \xBC\xD3");
  win32::SetDebugOutputSink(nullptr);
  OutputDebugStringW(L"not seen");
  EXPECT_EQ(got, (std::vector<std::wstring>{L"ReadMachineGuid --->.", L"read src_channel  加"}));
}

TEST_F(ProcessTest, CommandLineStartsWithTheModulePath) {
  std::wstring line = GetCommandLineW();
  EXPECT_EQ(line.rfind(L"\"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe\"", 0), 0u);
}

TEST_F(ProcessTest, InjectedAdaptersComeBackInOrder) {
  win32::AdapterRecord first;
  first.name = "{A}";
  first.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  win32::AdapterRecord second;
  second.name = "{B}";
  second.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  second.ipv4 = {{"192.168.1.20", "255.255.255.0"}, {"10.0.0.2", "255.0.0.0"}};
  win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{first, second});

  // The Windows calling pattern: a first try with room for one record, then the size asked for.
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<unsigned char> buf(size);
  DWORD r = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size);
  ASSERT_EQ(r, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  ASSERT_GT(size, sizeof(IP_ADAPTER_INFO));
  buf.resize(size);
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), static_cast<DWORD>(ERROR_SUCCESS));
  auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
  EXPECT_STREQ(a->AdapterName, "{A}");
  EXPECT_STREQ(a->IpAddressList.IpAddress.String, "0.0.0.0");
  ASSERT_NE(a->Next, nullptr);
  auto* b = a->Next;
  EXPECT_EQ(b->AddressLength, 6u);
  EXPECT_EQ(std::vector<BYTE>(b->Address, b->Address + 6), second.mac);
  EXPECT_STREQ(b->IpAddressList.IpAddress.String, "192.168.1.20");
  ASSERT_NE(b->IpAddressList.Next, nullptr);
  EXPECT_STREQ(b->IpAddressList.Next->IpAddress.String, "10.0.0.2");
  EXPECT_EQ(b->Next, nullptr);

  win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{});
  EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), static_cast<DWORD>(ERROR_NO_DATA));
  win32::FailAdaptersForTest(ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(ProcessTest, RealAdaptersLeaveLoopbackOut) {
  ULONG size = 0;
  DWORD r = GetAdaptersInfo(nullptr, &size);
  if (r == static_cast<DWORD>(ERROR_NO_DATA)) GTEST_SKIP() << "no adapter besides loopback here";
  ASSERT_EQ(r, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  std::vector<unsigned char> buf(size);
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), static_cast<DWORD>(ERROR_SUCCESS));
  for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()); a; a = a->Next) {
    EXPECT_STRNE(a->AdapterName, "lo");
    for (auto* ip = &a->IpAddressList; ip; ip = ip->Next) EXPECT_STRNE(ip->IpAddress.String, "127.0.0.1");
  }
}

TEST_F(ProcessTest, TcpTableHoldsTheConnectionsOnBothSides) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in from{};
  len = sizeof from;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
  // The Windows calling pattern: the size asked for first.
  ULONG size = 0;
  ASSERT_EQ(GetTcpTable2(nullptr, &size, TRUE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetTcpTable2(nullptr, nullptr, TRUE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<unsigned char> buf;
  DWORD r;
  do {
    buf.resize(size);
    r = GetTcpTable2(reinterpret_cast<PMIB_TCPTABLE2>(buf.data()), &size, TRUE);
  } while (r == static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(r, static_cast<DWORD>(NO_ERROR));
  const auto* table = reinterpret_cast<const MIB_TCPTABLE2*>(buf.data());
  auto state_of = [&](const sockaddr_in& local, const sockaddr_in* remote) -> DWORD {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW2& row = table->table[i];
      if (row.dwLocalAddr == local.sin_addr.s_addr && row.dwLocalPort == local.sin_port &&
          (!remote || (row.dwRemoteAddr == remote->sin_addr.s_addr && row.dwRemotePort == remote->sin_port)))
        return row.dwState;
    }
    return 0;
  };
  EXPECT_EQ(state_of(a, nullptr), static_cast<DWORD>(MIB_TCP_STATE_LISTEN));
  EXPECT_EQ(state_of(from, &a), static_cast<DWORD>(MIB_TCP_STATE_ESTAB)) << "the client's side";
  EXPECT_EQ(state_of(a, &from), static_cast<DWORD>(MIB_TCP_STATE_ESTAB)) << "the side waiting to be accepted";
  for (DWORD i = 1; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW2& x = table->table[i - 1];
    const MIB_TCPROW2& y = table->table[i];
    EXPECT_LE(ntohl(x.dwLocalAddr), ntohl(y.dwLocalAddr)) << "sorted";
  }
  ::close(client);
  ::close(listener);
}

}  // namespace
