#pragma once

// The plug-in bundles the hosted tests load: the ones just built, or another copy of them named in
// the environment (FENLUX_TEST_VST3_BUNDLE, FENLUX_TEST_LV2_BUNDLE), as the release archive's test
// loads the bundles it unpacked.

#include <cstdlib>

namespace helpers
{

inline const char* bundleOr (const char* built, const char* variable)
{
    const auto* other = std::getenv (variable);
    return other != nullptr && *other != 0 ? other : built;
}

inline const char* lv2Bundle (const char* built)   { return bundleOr (built, "FENLUX_TEST_LV2_BUNDLE"); }
inline const char* vst3Bundle (const char* built)  { return bundleOr (built, "FENLUX_TEST_VST3_BUNDLE"); }

} // namespace helpers
