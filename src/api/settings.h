#pragma once
// Settings of the backend API client, proxies and digest upload.
#include <cstdint>
#include <string>

namespace qv::api {

// The backend's HTTPS API base address.
inline const char* const kDefaultAPIURI = "https://api.quorvane.example";

inline std::string APIURI = kDefaultAPIURI;
inline std::string APIToken;
inline std::string ProxyURI;
inline bool OverrideOSCerts = false;
inline int64_t QueryObfuscation = 0;
inline int64_t DigestQueueSize = 500;
inline bool FetchConfig = true;

}  // namespace qv::api
