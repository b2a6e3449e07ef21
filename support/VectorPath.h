#pragma once

// Which instruction set the libraries of vector code run on (the engine, the loudness meter,
// fenlux's quantiser): each is built for several (on x86-64: SSE4, AVX2 and AVX-512; elsewhere the
// platform's own) and runs the best this CPU has, Highway choosing for all of them at once. The
// tests and benchmarks pin each path the CPU has in turn; the plug-in never does.

namespace fenlux::vectors
{

/** How many paths this CPU runs; path 0 is the best of them, the one the libraries take. */
int numVectorPaths() noexcept;

/** The path's instruction set, as Highway names it ("AVX3", "AVX2", "SSE4", "NEON", "SVE"...). */
const char* vectorPathName (int path) noexcept;

/** Pins a path, while no audio runs: false, and no change, if the CPU has no such path. */
bool useVectorPath (int path) noexcept;

/** Back to the best path, after a test or benchmark pinned another. */
void useBestVectorPath() noexcept;

/** The engine's fast maths on their own, on the current path: y = f (x), n a multiple of 16.
    decibels is 20 log10 x, as a level's logarithm is taken. */
enum class FastMath { exponential, powerOfTwo, decibels, weight, longTime, series3, series5, series8 };
void applyFastMath (FastMath, const float* x, float* y, int n) noexcept;

} // namespace fenlux::vectors
