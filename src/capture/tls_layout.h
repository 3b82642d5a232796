#pragma once
// Where an OpenSSL library keeps what ties a TLS session to its socket: the
// SSL object's read BIO, and in a BIO its method (whose first member is the
// BIO's type), its descriptor and the next BIO of a chain. The probes read
// them in a server's memory to find a session's socket from the session
// itself, so that no hook on the host's socket calls is needed.
//
// The offsets differ from one OpenSSL version to another, and no library
// says them. They are learned from the library itself, in this process:
// the host's own copy of it (the dynamic loader's, by its soname) is
// loaded, a session and BIOs are made, and the offsets are found where the
// values just set appear. That copy is used only when its GNU build id, and
// that of the libcrypto it loads, are those of the server's files: the
// same build is the same layout. A server's own file is never loaded.
//
// Thread-safety: any thread; the library stays loaded for the life of the
// process.
#include <cstdint>
#include <optional>
#include <string>

namespace qv::capture {

struct SslLayout {
  uint16_t rbio = 0;       // in the SSL object
  uint16_t bioMethod = 0;  // in a BIO
  uint16_t bioNum = 0;     // its descriptor (an int)
  uint16_t bioNext = 0;
};

// The layout of the host's library `soname` (a file name such as
// "libssl.so.3", searched as the dynamic loader does), when its build id is
// sslBuildId and its libcrypto's is cryptoBuildId; none, with *why, when it
// cannot be loaded, is another build, or the offsets are not found.
std::optional<SslLayout> LearnSslLayout(const std::string& soname, const std::string& sslBuildId,
                                        const std::string& cryptoBuildId, std::string* why);

}  // namespace qv::capture
