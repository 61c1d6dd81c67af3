// The host names of the service that the client addresses. URLs keep these names; in tests
// and demos the transfer settings' connect-to list maps them to the stand-in service.
#pragma once

namespace servicehosts {
inline constexpr char kApiHost1[] = "api.kestrun.com";   // built-in user-API bases, first to third
inline constexpr char kApiHost2[] = "api2.kestrun.com";
inline constexpr char kApiHost3[] = "api3.kestrun.com";
inline constexpr char kWebHost[] = "www.kestrun.com";    // the client's web pages
inline constexpr char kGeoIpHost[] = "geoip.kestrun.com";
inline constexpr char kUpdateHost[] = "update.kestrun.com";
inline constexpr char kDevApiHost[] = "dev-api.kestrun.com";
}  // namespace servicehosts
