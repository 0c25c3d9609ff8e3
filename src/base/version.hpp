#pragma once

namespace tuv {

// The release this build is.
inline constexpr const char* kVersion = "v3.0.3";
// The kind of build, logged when the engine starts.
inline constexpr const char* kBuildKind = "production";

}  // namespace tuv
