// Address helpers of Winsock 2 (getaddrinfo, inet_pton ...): Linux's own functions and structs.
// getaddrinfo returns Linux's EAI_ codes (non-zero on failure, as the system checks); the fields
// of addrinfo are those of Windows' ADDRINFOA by name (their order differs, which no code here
// relies on).
//
// Thread-safety: as in Linux (getaddrinfo, inet_pton, inet_ntop are thread-safe).
#pragma once
#include <winsock2.h>

typedef struct addrinfo ADDRINFOA, *PADDRINFOA;
typedef socklen_t WSA_SOCKLEN_T;
#ifndef INET_ADDRSTRLEN
#define INET_ADDRSTRLEN 16
#endif
#ifndef INET6_ADDRSTRLEN
#define INET6_ADDRSTRLEN 46
#endif
