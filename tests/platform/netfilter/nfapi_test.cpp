// Record layouts and address conversion of the packet-filter stand-in.
#include "nfapi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace nfapi;

TEST(NfApi, ConnInfoHasTheWindowsLayout) {
  EXPECT_EQ(sizeof(NF_TCP_CONN_INFO), 67u);
  EXPECT_EQ(offsetof(NF_TCP_CONN_INFO, ip_family), 9u);
  EXPECT_EQ(offsetof(NF_TCP_CONN_INFO, localAddress), 11u);
  EXPECT_EQ(offsetof(NF_TCP_CONN_INFO, remoteAddress), 39u);
  EXPECT_EQ(NF_INDICATE_CONNECT_REQUESTS, 16u);
  EXPECT_EQ(NF_PEND_CONNECT_REQUEST, 64u);
}

TEST(NfApi, Ipv4AddressRoundTrip) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  inet_pton(AF_INET, "203.0.113.5", &in.sin_addr);
  uint8_t addr[NF_MAX_ADDRESS_LENGTH];
  ASSERT_TRUE(nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&in), addr));
  EXPECT_EQ(nf_address_family(addr), NF_AF_INET);
  EXPECT_EQ(addr[2], 0x01);
  EXPECT_EQ(addr[3], 0xBB);
  EXPECT_EQ(addr[4], 203);
  EXPECT_EQ(addr[7], 5);
  sockaddr_storage back{};
  int len = 0;
  ASSERT_TRUE(nf_sockaddr_to_native(addr, reinterpret_cast<sockaddr*>(&back), &len));
  EXPECT_EQ(len, (int)sizeof(sockaddr_in));
  EXPECT_EQ(std::memcmp(&back, &in, sizeof in), 0);
}

TEST(NfApi, Ipv6FamilyIsTranslated) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(80);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6.sin6_addr);
  uint8_t addr[NF_MAX_ADDRESS_LENGTH];
  ASSERT_TRUE(nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&in6), addr));
  EXPECT_EQ(nf_address_family(addr), 23);
  EXPECT_EQ(addr[8 + 10], 0xFF);
  EXPECT_EQ(addr[8 + 12], 10);
  sockaddr_storage back{};
  int len = 0;
  ASSERT_TRUE(nf_sockaddr_to_native(addr, reinterpret_cast<sockaddr*>(&back), &len));
  EXPECT_EQ(back.ss_family, AF_INET6);
  EXPECT_EQ(std::memcmp(&back, &in6, sizeof in6), 0);
  uint8_t bad[NF_MAX_ADDRESS_LENGTH] = {7, 0};
  EXPECT_FALSE(nf_sockaddr_to_native(bad, reinterpret_cast<sockaddr*>(&back), &len));
}
