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

// A socket listening on 127.0.0.1 at a port of the system's choice, which `a` gets; -1 on failure.
int loopback_listener(sockaddr_in& a) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

TEST_F(ProcessTest, TcpTableHoldsTheConnectionsOnBothSides) {
  sockaddr_in a{};
  int listener = loopback_listener(a);
  ASSERT_GE(listener, 0);
  socklen_t len = sizeof a;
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

// One connection looked up by its ends: its state and its socket's owner while a process holds
// the socket, no owner once none does; no answer for ends no connection has (a listening socket
// on the local end included); an IPv6 socket's IPv4-mapped connection found by its IPv4 ends; a
// row without a remote end names the listening socket.
TEST_F(ProcessTest, TcpEntryOwnerAnswersForOneConnection) {
  sockaddr_in a{};
  int listener = loopback_listener(a);
  ASSERT_GE(listener, 0);
  socklen_t len = sizeof a;
  struct row {
    const char* name;
    int family;
  };
  for (const row& r : {row{"ipv4", AF_INET}, row{"ipv6, mapped", AF_INET6}}) {
    SCOPED_TRACE(r.name);
    int client = ::socket(r.family, SOCK_STREAM, 0);
    uint16_t port = 0;
    if (r.family == AF_INET) {
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      sockaddr_in from{};
      len = sizeof from;
      ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
      port = from.sin_port;
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = a.sin_port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      sockaddr_in6 from{};
      len = sizeof from;
      ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
      port = from.sin6_port;
    }
    MIB_TCPROW entry{};
    entry.dwLocalAddr = htonl(INADDR_LOOPBACK);
    entry.dwLocalPort = port;
    entry.dwRemoteAddr = htonl(INADDR_LOOPBACK);
    entry.dwRemotePort = a.sin_port;
    DWORD owner = 12345;
    ASSERT_EQ(GetTcpEntryOwner(&entry, &owner), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(entry.dwState, static_cast<DWORD>(MIB_TCP_STATE_ESTAB));
    EXPECT_EQ(owner, static_cast<DWORD>(geteuid()));
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(client);  // ours ends first: FIN_WAIT2, then TIME_WAIT, and no process holds it
    ASSERT_EQ(GetTcpEntryOwner(&entry, &owner), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(owner, static_cast<DWORD>(TCP_OWNER_UNKNOWN));
    ::close(accepted);
    MIB_TCPROW none = entry;
    none.dwRemotePort = htons(static_cast<uint16_t>(ntohs(static_cast<uint16_t>(a.sin_port)) ^ 1));
    EXPECT_EQ(GetTcpEntryOwner(&none, &owner), static_cast<DWORD>(ERROR_NOT_FOUND));
  }
  MIB_TCPROW to_listener{};
  to_listener.dwLocalAddr = htonl(INADDR_LOOPBACK);
  to_listener.dwLocalPort = a.sin_port;
  to_listener.dwRemoteAddr = htonl(INADDR_LOOPBACK);
  to_listener.dwRemotePort = htons(9);
  DWORD owner = 0;
  EXPECT_EQ(GetTcpEntryOwner(&to_listener, &owner), static_cast<DWORD>(ERROR_NOT_FOUND)) << "a listening socket";
  MIB_TCPROW listening = to_listener;  // no remote end: the listening socket itself
  listening.dwRemoteAddr = 0;
  listening.dwRemotePort = 0;
  ASSERT_EQ(GetTcpEntryOwner(&listening, &owner), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(listening.dwState, static_cast<DWORD>(MIB_TCP_STATE_LISTEN));
  EXPECT_EQ(owner, static_cast<DWORD>(geteuid()));
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);  // holds a port where nobody listens
  sockaddr_in b = a;
  b.sin_port = 0;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  len = sizeof b;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&b), &len);
  listening.dwLocalPort = b.sin_port;
  EXPECT_EQ(GetTcpEntryOwner(&listening, &owner), static_cast<DWORD>(ERROR_NOT_FOUND)) << "nobody listens there";
  ::close(bound);
  EXPECT_EQ(GetTcpEntryOwner(nullptr, &owner), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ::close(listener);
}

TEST_F(ProcessTest, ProcessOwnerIsTheAccountItsSocketsGet) {
  DWORD owner = 12345;
  ASSERT_TRUE(GetProcessOwner(GetCurrentProcessId(), &owner));
  EXPECT_EQ(owner, static_cast<DWORD>(geteuid()));
  EXPECT_FALSE(GetProcessOwner(0, &owner));
  EXPECT_FALSE(GetProcessOwner(0x7FFFFFF0u, &owner)) << "no such process";
}

}  // namespace
