// The product's web pages that the main window opens. The host is ours to choose; the paths are
// fixed.
#pragma once

namespace tolbrin {

inline constexpr const char* kHelpStartPage = "https://www.tolbrin.example/documentation/windows/start/";
inline constexpr const char* kDocumentationPage = "https://www.tolbrin.example/documentation/";
inline constexpr const char* kHomePage = "https://www.tolbrin.example/";
inline constexpr const char* kSupportForumPage = "https://forum.tolbrin.example/";

}  // namespace tolbrin
