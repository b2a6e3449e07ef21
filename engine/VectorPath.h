#pragma once

// Which vector code the engine's block passes run on: chosen once, the widest this CPU runs,
// unless the environment variable FENLUX_VECTOR_PATH (baseline, avx2 or avx512) pins another. The
// paths are equally exact; the wider ones fuse multiplies and adds, so their numbers can differ
// from the baseline's in the last bits. A seam for the tests and benchmarks, which run every path
// the CPU has; not part of the plug-in's interface.

namespace fenlux::engine
{

enum class VectorPath { baseline, avx2, avx512 };

VectorPath getVectorPath() noexcept;
bool isSupported (VectorPath) noexcept;

/** While no audio runs: false, and no change, if the CPU lacks the path. */
bool setVectorPath (VectorPath) noexcept;

/** Back to the widest path this CPU runs, after a test or benchmark pinned another. */
void useWidestVectorPath() noexcept;

} // namespace fenlux::engine
