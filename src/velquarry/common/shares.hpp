// How a team's threads split n units into contiguous shares. The kernels hand out their work with
// these, and the estimates of their time (tower_teams.hpp) count each thread's share with the
// same rules. Pure C++.
#pragma once

#include <cstdint>

namespace velquarry {

// Thread t's contiguous share [begin, end) of n units among a team of `team` threads (the static
// schedule's blocks).
struct Share {
    std::int64_t begin;
    std::int64_t end;
};

inline Share static_share(std::int64_t n, int t, int team) noexcept {
    return {n * t / team, n * (t + 1) / team};
}

// How many units a team of `team` threads hands out at a time when they come in `groups` groups
// of `group`: whole groups while there are at least as many groups as threads, single units
// otherwise (so that a team of more threads than groups still has work for every thread).
inline std::int64_t share_step(std::int64_t groups, std::int64_t group, int team) noexcept {
    return groups >= team ? group : 1;
}

// Thread t's contiguous share [begin, end) of n units handed out share_step units at a time.
inline Share grouped_share(std::int64_t n, std::int64_t group, int t, int team) noexcept {
    const std::int64_t step = share_step((n + group - 1) / group, group, team);
    const Share share = static_share((n + step - 1) / step, t, team);
    return {share.begin * step, share.end * step < n ? share.end * step : n};
}

}  // namespace velquarry
