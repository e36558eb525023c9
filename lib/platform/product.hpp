#pragma once
// The product's own names: window titles, per-user folder names, program id.
// Every other file takes them from here.

namespace halvoren::product {

inline constexpr const char* kProductName = "Halvoren";
inline constexpr const char* kProgramId = "halvoren";
inline constexpr const char* kMainWindowTitle = "Halvoren";
// The name the About, Keyboard and Forensic Features windows carry.
inline constexpr const char* kProductDisplayName = "Halvoren Zaruderor PST / OST Viewer";
// The id and version the maker's server knows this program by (user agent,
// update addresses, feature requests and problem reports).
inline constexpr const char* kProductId = "halvoren-rov-urirav";
inline constexpr const char* kProductVersion = "1.6.30";

// Per-user folder names (under the local or roaming application-data folder).
inline constexpr const char* kVendorFolder = "Halvoren";
inline constexpr const char* kShellFolder = "rov-urirav";          // crash-logs, sessions
inline constexpr const char* kCacheFolder = "Halvoren Zaruderor";  // checkpoints and caches

}  // namespace halvoren::product
