// First line of every precompiled header.
//
// In a build without optimisation, fmt wraps its own code in `#pragma GCC optimize("Og")` between
// push_options and pop_options. Saved into a precompiled header, that pragma outlives fmt's
// headers: every file that uses the header is then compiled with __OPTIMIZE__ defined, which
// changes what other headers declare (the SSE intrinsics that take immediates, for one). fmt's
// pragmas go through this macro, so defining it empty keeps them out.
#pragma once
#define FMT_GCC_PRAGMA(arg)
