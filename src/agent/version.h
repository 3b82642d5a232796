#pragma once

namespace qv::agent {

inline constexpr const char* kVersion = "1.6.681";

// The usage terms printed by --license.
extern const char* const kLicense;

}  // namespace qv::agent
