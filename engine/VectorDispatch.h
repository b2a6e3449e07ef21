#pragma once

// How a library of vector code calls what Highway compiled for each instruction set: at run time,
// the best this CPU has (or the path a test pinned, VectorPath.h); or, where the build targets one
// instruction set alone (the cross builds, the emulated vectors), that one. Included once Highway
// is, where HWY_ONCE holds; FENLUX_EXPORT names each function FENLUX_DISPATCH calls.

#ifndef FENLUX_RUNTIME_DISPATCH
 #define FENLUX_RUNTIME_DISPATCH 1
#endif

#if FENLUX_RUNTIME_DISPATCH
 #define FENLUX_EXPORT(function) HWY_EXPORT (function)
 #define FENLUX_DISPATCH(function) HWY_DYNAMIC_DISPATCH (function)
#else
 #define FENLUX_EXPORT(function) static_assert (true)
 #define FENLUX_DISPATCH(function) HWY_STATIC_DISPATCH (function)
#endif
