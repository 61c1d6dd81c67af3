// Engine mode's adverts: what the script's "adverts" member says the engine fetches once the
// user is signed in (SetUserData with the user's record, "evn":"userinfo"), as the real engine
// fetches the service's advert lists:
//
//   "adverts": {
//     "delay_ms": 100,                 // after SetUserData
//     "slots": {                       // 0 pages (home, acceleration), 1 small popup, 2 large popup, 3 header
//       "0": [{"id": 31, "slot": "client_index_ad1", "link": "https://www.kestrun.com/...",
//              "picture": "https://res.kestrun.com/pic/ad_index1.png"}]
//     }
//   }
//
// The engine downloads each picture from the service into the folder "adimg" beside itself (TLS
// verified against KESTRUN_CA_FILE, service host names mapped to the stand-in by
// KESTRUN_CONNECT_TO, as the client's own transfers are) and hands the client the local file;
// a picture that does not come leaves its advert without one. Thread-safety: any thread; the
// fetch blocks (the engine's thread runs it).
#pragma once
#include <map>

#include "datacenter/engineinterface.h"

namespace dravik {

// True when the script has an "adverts" member.
bool AdvertsScripted();
int AdvertsDelayMs();
// The script's advert blocks per slot, with the pictures fetched.
std::map<int, EngineAdvertBlock> FetchScriptedAdverts();

}  // namespace dravik
