// The audio thread allocates nothing and takes no lock. This test links with the allocation and
// locking functions wrapped (-Wl,--wrap), so every call made from inside processBlock is counted,
// in every mode and at any parameter values, after prepareToPlay.

#include "DravikCompressor.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <random>
#include <semaphore.h>

namespace
{
    // Thread-local, so calls made by other threads while processBlock runs are not counted;
    // countDuring raises it on the calling thread only.
    thread_local bool insideProcessBlock = false;
    // Both only ever rise; countDuring compares readings taken before and after, so they need no
    // reset between runs.
    std::atomic<long> allocations { 0 }, locks { 0 };

    void countAllocation()  { if (insideProcessBlock) ++allocations; }
    void countLock()        { if (insideProcessBlock) ++locks; }
}

// C linkage keeps these names unmangled, which the linker needs: with --wrap, a call to malloc
// goes to __wrap_malloc, and __real_malloc reaches the library's own. A function wrapped at link
// time needs both halves here.
extern "C"
{
    void* __real_malloc (size_t);
    void* __real_calloc (size_t, size_t);
    void* __real_realloc (void*, size_t);
    int __real_posix_memalign (void**, size_t, size_t);
    void* __real_aligned_alloc (size_t, size_t);
    int __real_pthread_mutex_lock (pthread_mutex_t*);
    int __real_pthread_mutex_trylock (pthread_mutex_t*);
    int __real_pthread_rwlock_rdlock (pthread_rwlock_t*);
    int __real_pthread_rwlock_wrlock (pthread_rwlock_t*);
    int __real_pthread_cond_wait (pthread_cond_t*, pthread_mutex_t*);
    int __real_sem_wait (sem_t*);

    void* __wrap_malloc (size_t n)                               { countAllocation(); return __real_malloc (n); }
    void* __wrap_calloc (size_t n, size_t s)                     { countAllocation(); return __real_calloc (n, s); }
    void* __wrap_realloc (void* p, size_t n)                     { countAllocation(); return __real_realloc (p, n); }
    int __wrap_posix_memalign (void** p, size_t a, size_t n)     { countAllocation(); return __real_posix_memalign (p, a, n); }
    void* __wrap_aligned_alloc (size_t a, size_t n)              { countAllocation(); return __real_aligned_alloc (a, n); }
    int __wrap_pthread_mutex_lock (pthread_mutex_t* m)           { countLock(); return __real_pthread_mutex_lock (m); }
    // A try counts as a lock whether or not it succeeds.
    int __wrap_pthread_mutex_trylock (pthread_mutex_t* m)        { countLock(); return __real_pthread_mutex_trylock (m); }
    int __wrap_pthread_rwlock_rdlock (pthread_rwlock_t* l)       { countLock(); return __real_pthread_rwlock_rdlock (l); }
    int __wrap_pthread_rwlock_wrlock (pthread_rwlock_t* l)       { countLock(); return __real_pthread_rwlock_wrlock (l); }
    int __wrap_pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m) { countLock(); return __real_pthread_cond_wait (c, m); }
    int __wrap_sem_wait (sem_t* s)                               { countLock(); return __real_sem_wait (s); }
}

// operator new lives in the shared C++ runtime, out of reach of --wrap: replace it here.
void* operator new (size_t n)                 { countAllocation(); if (auto* p = __real_malloc (n)) return p; throw std::bad_alloc(); }
// Calling __real_malloc rather than malloc counts each new once, not a second time in
// __wrap_malloc.
void* operator new[] (size_t n)               { countAllocation(); if (auto* p = __real_malloc (n)) return p; throw std::bad_alloc(); }
// The operators above take their memory from malloc, so free must release it. Releases are not
// counted.
void operator delete (void* p) noexcept       { std::free (p); }
void operator delete[] (void* p) noexcept     { std::free (p); }
void operator delete (void* p, size_t) noexcept   { std::free (p); }
void operator delete[] (void* p, size_t) noexcept { std::free (p); }

void* volatile allocationEscape = nullptr;   // keeps test allocations from being optimised away

namespace
{
    struct Counts { long allocations, locks; };

    // Takes the callable as a template parameter and calls it directly, so no wrapper object such
    // as std::function can add an allocation of its own to the count.
    template <typename Fn>
    Counts countDuring (Fn&& fn)
    {
        const auto a = allocations.load(), l = locks.load();
        insideProcessBlock = true;
        fn();
        insideProcessBlock = false;
        return { allocations.load() - a, locks.load() - l };
    }
}

// Shows that the hooks are really linked in; without this, the zeros in the next test could simply
// mean that nothing was being counted.
TEST (Realtime, TheCountersSeeAllocationsAndLocks)
{
    juce::CriticalSection lock;
    std::mutex mutex;
    const auto counted = countDuring ([&]
    {
        // The vector allocates through operator new and the HeapBlock through the malloc family,
        // so both routes are exercised.
        std::vector<float> v (100);
        allocationEscape = v.data();
        juce::HeapBlock<float> h (100);
        allocationEscape = h.get();
        const juce::ScopedLock sl (lock);
        const std::lock_guard<std::mutex> guard (mutex);
    });

    // Lower bounds, since the libraries may make further calls of their own.
    EXPECT_GE (counted.allocations, 2);
    EXPECT_GE (counted.locks, 2);
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocksInAnyMode)
{
    // A fixed seed repeats the same parameter values each run, so a failing combination can be
    // reproduced.
    std::mt19937 rng (7);
    long blocks = 0;
    Counts total { 0, 0 };

    // FENLUX on a stereo and a mono bus; FENLUX SC keyed by a stereo or mono side chain, or with
    // its side chain off.
    using Set = juce::AudioChannelSet;
    using Variant = DravikCompressor::Variant;
    const struct { Variant variant; Set main, key; const char* name; } layouts[] {
        { Variant::main, Set::stereo(), Set::disabled(), "stereo" },
        { Variant::main, Set::mono(), Set::disabled(), "mono" },
        { Variant::sideChain, Set::stereo(), Set::stereo(), "stereo keyed by stereo" },
        { Variant::sideChain, Set::stereo(), Set::mono(), "stereo keyed by mono" },
        { Variant::sideChain, Set::mono(), Set::disabled(), "mono, side chain off" },
    };

    for (const auto& layout : layouts)
    {
        DravikCompressor c (layout.variant);
        juce::AudioProcessor::BusesLayout buses { { layout.main }, { layout.main } };
        if (layout.variant == Variant::sideChain)
            buses.inputBuses.add (layout.key);
        // The layout must be settled before prepareToPlay and before the buffer is sized from the
        // channel count.
        ASSERT_TRUE (c.setBusesLayout (buses)) << layout.name;
        c.prepareToPlay (48000.0, 512);

        // Holds main and key channels together: 4 for stereo keyed by stereo, 3 for stereo keyed
        // by mono.
        juce::AudioBuffer<float> buffer (c.getTotalNumInputChannels(), 512);
        juce::MidiBuffer midi;

        // Every combination of the switches and choices, with the other values at random.
        for (int combination = 0; combination < 2 * 2 * 2 * 2 * 2 * 2 * 3 * 2 * 2; ++combination)
        {
            auto rest = combination;
            // Peels off one mixed-radix digit per call; braced initialisers run left to right, so
            // the digits follow the list. Combination 200 gives linkMode 1, outputZero 1 and 0 for
            // the rest. The choices here must multiply to the loop's bound, 768.
            auto next = [&rest] (int choices) { const auto v = rest % choices; rest /= choices; return (float) v; };
            const std::pair<const char*, float> modes[] = {
                { ParamIDs::mode, next (2) }, { ParamIDs::topology, next (2) }, { ParamIDs::stereoLink, next (2) }, { ParamIDs::linkMode, next (2) },
                { ParamIDs::scEnable, next (2) }, { ParamIDs::knee, next (2) }, { ParamIDs::sidTarget, next (3) }, { ParamIDs::outputZero, next (2) },
                { ParamIDs::sidAmount, next (2) },
            };

            // Randomises everything first; the chosen modes must come after, or they would be
            // overwritten.
            for (auto* p : c.getParameters())
                p->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));
            for (const auto& [id, v] : modes)
                c.apvts.getParameter (id)->setValueNotifyingHost (c.apvts.getParameter (id)->convertTo0to1 (v));
            // A random draw almost never lands on exactly 0, so the bottom of the range is forced.
            // Five shares no factor with 2 or 3, so this meets every value of each switch.
            if (combination % 5 == 0)
                c.apvts.getParameter (ParamIDs::postSmoothMs)->setValueNotifyingHost (0.0f);

            for (int block = 0; block < 4; ++block, ++blocks)
            {
                // Refilled each time because processBlock overwrites the buffer. The phase runs on
                // across the four blocks, and the channels differ in level.
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (ch, i, std::sin (0.01f * (float) (block * 512 + i)) * (ch == 0 ? 0.9f : 0.3f));

                // Only processBlock is inside the count; filling the buffer, setting parameters
                // and the assertions stay outside.
                const auto counted = countDuring ([&] { c.processBlock (buffer, midi); });
                total.allocations += counted.allocations;
                total.locks += counted.locks;
                ASSERT_EQ (counted.allocations, 0) << "combination " << combination << ", " << layout.name;
                ASSERT_EQ (counted.locks, 0) << "combination " << combination << ", " << layout.name;
            }
        }
    }

    // Reached only if no assertion stopped the test: 5 layouts × 768 combinations × 4 blocks makes
    // 15360 blocks, with both totals zero.
    std::cout << "realtime: " << blocks << " blocks, " << total.allocations << " allocations, " << total.locks << " locks\n";
}
