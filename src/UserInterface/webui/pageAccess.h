#pragma once
// Which page a browser gets, from where it is and its login cookie.
#include <string>
#include <string_view>

namespace quorral {

// "local" (127.0.0.1, 127.0.1.1, 192.168.5.1 or the machine's own address),
// "hotspot" (the access-point subnet 192.168.5.x) or "remote".
std::string clientTypeOf(std::string_view peer, std::string_view ownAddress);

struct PageAccess {
    bool alwaysToken = true;            // build parameter: every client needs a token
    bool tokenValid = false;            // the cookie "token" is a valid login token
    bool disabledExternalLogin = false;  // setting: no login asked of anyone
};

struct MainPageChoice {
    bool showMain = false;     // false: the login page
    std::string clientType;    // the type the main page is told
};

// The main page "/" for a client of `clientType`.
MainPageChoice mainPageChoice(const std::string& clientType, const PageAccess& access);

// Whether "/files" shows the files page (else the login page); an
// access-point client counts as remote here.
bool filesPageAllowed(const std::string& clientType, const PageAccess& access);

// The Set-Cookie value that clears the login cookie.
inline constexpr std::string_view clearedTokenCookie = "token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/";

}  // namespace quorral
