// Hiding the password inside a URL's user information before the URL is shown.
//
//   url       = [scheme "://"] [user [":" password] "@"] host-and-rest
//
// The user information ends at the last "@" before the first "/", "?" or "#" that follows
// the scheme (the way URL clients split it), so the password they would send is the part
// that is hidden.
#pragma once

#include <string>
#include <string_view>

namespace doz::util {

// What a secret setting shows instead of its value, whatever its length.
inline constexpr std::string_view kSecretMask = "********";

// `url` with the password of its user information replaced by kSecretMask. A URL without
// user information, with a user alone ("nats://bob@h") or with an empty password comes
// back unchanged. Pure; any bytes.
std::string maskURL(std::string_view url);

// A comma-separated list of URLs (the NATS server list) with every URL masked as maskURL
// does; the commas and the blanks around them are kept.
std::string maskURLList(std::string_view urls);

}  // namespace doz::util
