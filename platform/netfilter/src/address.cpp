#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "nfapi.h"

namespace nfapi {

uint16_t nf_address_family(const uint8_t* address) {
  uint16_t family;
  std::memcpy(&family, address, 2);
  return family;
}

bool nf_sockaddr_from_native(const sockaddr* native, uint8_t address[NF_MAX_ADDRESS_LENGTH]) {
  std::memset(address, 0, NF_MAX_ADDRESS_LENGTH);
  if (native->sa_family == AF_INET) {
    std::memcpy(address, native, sizeof(sockaddr_in));
    std::memcpy(address, &NF_AF_INET, 2);
    return true;
  }
  if (native->sa_family == AF_INET6) {
    static_assert(sizeof(sockaddr_in6) == NF_MAX_ADDRESS_LENGTH, "same layout after the family");
    std::memcpy(address, native, sizeof(sockaddr_in6));
    std::memcpy(address, &NF_AF_INET6, 2);
    return true;
  }
  return false;
}

bool nf_sockaddr_to_native(const uint8_t address[NF_MAX_ADDRESS_LENGTH], sockaddr* native, int* length) {
  uint16_t family = nf_address_family(address);
  if (family == NF_AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    in.sin_family = AF_INET;
    std::memcpy(native, &in, sizeof in);
    if (length) *length = sizeof in;
    return true;
  }
  if (family == NF_AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    in6.sin6_family = AF_INET6;
    std::memcpy(native, &in6, sizeof in6);
    if (length) *length = sizeof in6;
    return true;
  }
  return false;
}

}  // namespace nfapi
