#include "groups.h"

#include "engine.h"
#include "log.h"
#include "text.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace clash {

namespace {

uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Stable within and across runs (unlike std::hash), so a destination keeps its member.
uint64_t weight(const std::string &key, const std::string &member)
{
    uint64_t h = 0xcbf29ce484222325ull;
    auto feed = [&h](const std::string &s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    feed(key);
    h ^= 0xff;
    h *= 0x100000001b3ull;
    feed(member);
    return mix(h);
}

} // namespace

AutoGroups::AutoGroups(Engine &engine, std::shared_ptr<const Config> config)
    : m_engine(engine), m_config(std::move(config))
{
    for (const auto &group : m_config->groups) {
        if (!group.selfTesting())
            continue;
        State &state = m_states[group.name];
        state.group = &group;
        state.now = group.members.front();
        state.results.assign(group.members.size(), kUntested);
        state.roundResults.assign(group.members.size(), kUntested);
    }
}

void AutoGroups::inherit(const AutoGroups &previous)
{
    std::scoped_lock lock(m_mutex, previous.m_mutex);
    for (auto &[name, state] : m_states) {
        const auto old = previous.m_states.find(name);
        if (old == previous.m_states.end() || old->second.group->kind != state.group->kind)
            continue;
        const auto &members = state.group->members;
        const auto &oldMembers = old->second.group->members;
        std::unordered_map<std::string_view, size_t> oldPlaces;
        oldPlaces.reserve(oldMembers.size());
        for (size_t i = 0; i < oldMembers.size(); ++i)
            oldPlaces.emplace(oldMembers[i], i);
        for (size_t i = 0; i < members.size(); ++i) {
            const auto found = oldPlaces.find(members[i]);
            if (found != oldPlaces.end())
                state.results[i] = old->second.results[found->second];
        }
        if (std::find(members.begin(), members.end(), old->second.now) != members.end())
            state.now = old->second.now;
        state.turn = old->second.turn;
    }
}

void AutoGroups::start()
{
    for (auto &[name, state] : m_states) {
        if (state.group->testUrl.empty()) {
            logLine(LogLevel::Debug, "group " + name + " has no url and is not tested");
            continue;
        }
        state.timer = std::make_unique<asio::steady_timer>(m_engine.io());
        runRound(state);
        schedule(state);
    }
}

void AutoGroups::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    for (auto &[name, state] : m_states) {
        if (state.timer)
            state.timer->cancel();
    }
}

void AutoGroups::schedule(State &state)
{
    if (state.group->intervalSeconds <= 0)
        return;
    state.timer->expires_after(std::chrono::seconds(state.group->intervalSeconds));
    state.timer->async_wait([weak = weak_from_this(), name = state.group->name](asio::error_code ec) {
        const auto self = weak.lock();
        if (ec || !self)
            return;
        State &state = self->m_states.at(name);
        bool run = false;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_stopped)
                return;
            // A lazy group nobody used since its last test has nothing to keep fresh.
            run = !state.group->lazy || state.used;
        }
        if (run)
            self->runRound(state);
        self->schedule(state);
    });
}

// A round of a large group probes this many members at a time. All at once, a subscription of
// 2,000 nodes had 2,000 dials, buffers and coroutine frames alive together, and the I/O thread's
// heap kept tens of MB of them after the round.
constexpr size_t kProbesAtOnce = 64;

void AutoGroups::runRound(State &state)
{
    std::vector<size_t> first;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || state.testing)
            return;
        state.testing = true;
        state.used = false;
        std::fill(state.roundResults.begin(), state.roundResults.end(), kUntested);
        state.pending = state.group->members.size();
        state.nextMember = 0;
        first = takeMembers(state, kProbesAtOnce);
    }
    probe(*state.group, first);
}

std::vector<size_t> AutoGroups::takeMembers(State &state, size_t count)
{
    std::vector<size_t> taken;
    while (taken.size() < count && state.nextMember < state.group->members.size())
        taken.push_back(state.nextMember++);
    return taken;
}

void AutoGroups::probe(const Group &group, const std::vector<size_t> &members)
{
    for (const size_t member : members) {
        // Each member through its own dial path, as a delay test of the client would go.
        startDelayProbe(m_engine, group.members[member], group.testUrl, group.timeoutMs,
                        [weak = weak_from_this(), groupName = group.name, member](int delay) {
                            if (const auto self = weak.lock())
                                self->onResult(groupName, member, delay);
                        });
    }
}

void AutoGroups::onResult(const std::string &groupName, size_t member, int delay)
{
    std::vector<size_t> next;
    const Group *group = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        State &state = m_states.at(groupName);
        group = state.group;
        // One answer in, one more member out.
        next = takeMembers(state, 1);
        record(state, member, delay);
    }
    probe(*group, next);
}

namespace {
// A delay as the choices read it: -1 for a failed or untested member.
int delayIn(const std::vector<int> &results, size_t place)
{
    return place < results.size() && results[place] > 0 ? results[place] : -1;
}

size_t placeOf(const Group &group, const std::string &member)
{
    return size_t(std::find(group.members.begin(), group.members.end(), member) - group.members.begin());
}
} // namespace

void AutoGroups::record(State &state, size_t member, int delay)
{
    // Failures keep their -1; a delay is never 0 or below otherwise.
    state.results[member] = delay > 0 ? delay : -1;
    state.roundResults[member] = state.results[member];
    if (state.pending > 0 && --state.pending == 0) {
        state.testing = false;
        settle(state, state.results, true);
        return;
    }
    // A round waits for its slowest member (up to the time-out); a current member that is not
    // known to work is replaced as soon as another one answers.
    if (state.group->kind != GroupKind::LoadBalance && delayIn(state.results, placeOf(*state.group, state.now)) <= 0)
        settle(state, state.roundResults, false); // only what this round has seen
}

void AutoGroups::noteResult(const std::string &member, int delay)
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    for (auto &[name, state] : m_states) {
        const size_t place = placeOf(*state.group, member);
        if (place == state.group->members.size())
            continue;
        state.results[place] = delay > 0 ? delay : -1;
        if (state.group->kind == GroupKind::LoadBalance)
            continue; // it reads the results at each connection
        if (!state.testing) {
            settle(state, state.results, true);
            continue;
        }
        // During a round, as one of its answers: its own probe of the member, if still to come,
        // is the later test.
        state.roundResults[place] = state.results[place];
        if (delayIn(state.results, placeOf(*state.group, state.now)) <= 0)
            settle(state, state.roundResults, false);
    }
}

void AutoGroups::settle(State &state, const std::vector<int> &results, bool roundDone)
{
    const Group &group = *state.group;
    if (group.kind == GroupKind::UrlTest) {
        size_t best = group.members.size();
        int bestDelay = -1;
        for (size_t i = 0; i < group.members.size(); ++i) {
            const int delay = delayIn(results, i);
            if (delay > 0 && (bestDelay < 0 || delay < bestDelay)) {
                best = i;
                bestDelay = delay;
            }
        }
        if (best == group.members.size())
            return; // nothing answered: no better choice than the current one
        const int current = delayIn(results, placeOf(group, state.now));
        // Within the tolerance the current member stays, so close results do not flap.
        if (current > 0 && current <= bestDelay + group.toleranceMs)
            return;
        setNow(state, group.members[best]);
    } else if (group.kind == GroupKind::Fallback) {
        for (size_t i = 0; i < group.members.size(); ++i) {
            if (delayIn(results, i) > 0) {
                setNow(state, group.members[i]);
                return;
            }
        }
        if (roundDone) // nothing works: the first, as if untested
            setNow(state, group.members.front());
    }
}

void AutoGroups::setNow(State &state, const std::string &member)
{
    if (state.now == member)
        return;
    state.now = member;
    logLine(LogLevel::Info, "group " + state.group->name + " now uses " + member);
}

std::string AutoGroups::choose(const Group &group, const Target *target)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(group.name);
    if (it == m_states.end())
        return group.members.front();
    State &state = it->second;
    if (!target)
        return state.now;
    state.used = true;
    if (group.kind != GroupKind::LoadBalance)
        return state.now;
    // Members whose last test failed are left out, unless every one failed.
    std::vector<const std::string *> candidates;
    for (size_t i = 0; i < group.members.size(); ++i) {
        const int result = state.results[i];
        if (result == kUntested || result > 0)
            candidates.push_back(&group.members[i]);
    }
    if (candidates.empty()) {
        for (const auto &member : group.members)
            candidates.push_back(&member);
    }
    const std::string *picked = candidates.front();
    if (group.strategy == BalanceStrategy::RoundRobin) {
        picked = candidates[state.turn++ % candidates.size()];
    } else {
        // Highest weight for this destination: a member coming or going moves only its own share.
        const std::string key = lower(target->host);
        uint64_t best = 0;
        for (const auto *member : candidates) {
            const uint64_t w = weight(key, *member);
            if (member == candidates.front() || w > best) {
                best = w;
                picked = member;
            }
        }
    }
    state.now = *picked;
    return state.now;
}

std::string AutoGroups::now(const Group &group) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_states.find(group.name);
    return it == m_states.end() ? group.members.front() : it->second.now;
}

} // namespace clash
