#pragma once
// How the API client reaches the backend: directly (with the proxies the
// environment names), through an HTTP or HTTPS proxy, or through a SOCKS5
// proxy whose tunnel is opened here and handed to the HTTP library, which
// then runs TLS inside it. And which roots it trusts: the system's, or the
// built-in set taken at build time from Debian's ca-certificates package.
//
// NetSetup runs once during start-up, before any request; afterwards the
// settings are read-only and every request thread reads them freely.
#include <memory>
#include <string>

#include "core/error.h"

namespace qv::api {

// The parts of a URL this code needs (scheme://user:password@host:port/path?query#fragment).
struct URL {
  std::string scheme;  // lower-cased
  std::string user, password;
  bool hasUser = false, hasPassword = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // as written, possibly empty
  std::string path;  // the rest from the first '/', '?' or '#'
  // host:port with brackets around an IPv6 literal.
  std::string HostPort() const;
};
// Percent-escapes in the user information are decoded. An error for text
// that is not a URL with a scheme.
Error ParseURL(const std::string& text, URL* out);

// The URL as it may be shown: a password in its user information replaced
// by asterisks (the user name kept), anything else as written. Every text
// that shows the API's or a proxy's URL goes through this.
std::string MaskURLPassword(const std::string& url);

// Opens connections: `Dial` returns a connected socket (the caller closes
// it) or -1 and the error.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual int Dial(const std::string& network, const std::string& addr, Error* err) = 0;
};

// A plain TCP connection, without a time limit.
std::shared_ptr<Dialer> Direct();

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 dialer for the proxy at `addr` (host:port), reached with
// `forward`; `auth` null for none.
std::shared_ptr<Dialer> SOCKS5(const std::string& network, const std::string& addr,
                               const Auth* auth, std::shared_ptr<Dialer> forward);

// The dialer for a proxy URL (only socks5 is known here).
Error FromURL(const URL& u, std::shared_ptr<Dialer> forward, std::shared_ptr<Dialer>* out);

// Chooses the proxy (empty: environment rules) and installs the built-in
// roots when asked. Errors: "unknown scheme " + scheme, a URL error, or
// the dialer's.
Error NetSetup(const std::string& someProxy, bool overrideCerts);

// What NetSetup decided, read by every request.
struct Transport {
  enum class Kind { kDefault, kHTTPProxy, kDialer };
  Kind kind = Kind::kDefault;
  std::string proxyURL;                // kHTTPProxy: the proxy, credentials included
  std::shared_ptr<Dialer> dialer;      // kDialer
  const std::string* roots = nullptr;  // the built-in roots once installed
};
const Transport& CurrentTransport();
// Back to the default transport (tests).
void ResetTransport();

// The proxy the environment names for a request to `target` (HTTPS_PROXY
// or HTTP_PROXY by the target's scheme, lower-case names too, NO_PROXY
// exclusions; loopback targets never use one); empty for none.
std::string ProxyFromEnvironment(const URL& target);

// Refuses an API address that would send the bearer token in the clear:
// plain http is accepted only for a loopback host.
Error CheckAPIURI(const std::string& uri);
bool IsLoopbackHost(const std::string& host);

// Installs the built-in roots; the second and later calls do nothing.
void LoadCaRootCerts();
// How many times the roots were installed (0 or 1).
int CaRootLoads();
// The built-in PEM text and the number of certificates in it.
const std::string& BuiltinRoots();
int CountCertificates(const std::string& pem);

}  // namespace qv::api
