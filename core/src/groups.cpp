#include "groups.h"

#include "engine.h"
#include "log.h"
#include "text.h"

#include <algorithm>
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
        for (const auto &[member, delay] : old->second.results) {
            if (std::find(members.begin(), members.end(), member) != members.end())
                state.results[member] = delay;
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
    std::vector<std::string> first;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || state.testing)
            return;
        state.testing = true;
        state.used = false;
        state.roundResults.clear();
        state.pending = state.group->members.size();
        state.nextMember = 0;
        first = takeMembers(state, kProbesAtOnce);
    }
    probe(*state.group, first);
}

std::vector<std::string> AutoGroups::takeMembers(State &state, size_t count)
{
    const auto &members = state.group->members;
    std::vector<std::string> taken;
    while (taken.size() < count && state.nextMember < members.size())
        taken.push_back(members[state.nextMember++]);
    return taken;
}

void AutoGroups::probe(const Group &group, const std::vector<std::string> &members)
{
    for (const auto &member : members) {
        // Each member through its own dial path, as a delay test of the client would go.
        startDelayProbe(m_engine, member, group.testUrl, group.timeoutMs,
                        [weak = weak_from_this(), groupName = group.name, member](int delay) {
                            if (const auto self = weak.lock())
                                self->onResult(groupName, member, delay);
                        });
    }
}

void AutoGroups::onResult(const std::string &groupName, const std::string &member, int delay)
{
    std::vector<std::string> next;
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

void AutoGroups::record(State &state, const std::string &member, int delay)
{
    state.results[member] = delay;
    state.roundResults[member] = delay;
    if (state.pending > 0 && --state.pending == 0) {
        state.testing = false;
        settle(state, state.results, true);
        return;
    }
    // A round waits for its slowest member (up to the time-out); a current member that is not
    // known to work is replaced as soon as another one answers.
    const auto current = state.results.find(state.now);
    if (state.group->kind != GroupKind::LoadBalance && (current == state.results.end() || current->second <= 0))
        settle(state, state.roundResults, false); // only what this round has seen
}

void AutoGroups::settle(State &state, const std::map<std::string, int> &results, bool roundDone)
{
    const Group &group = *state.group;
    auto delayOf = [&](const std::string &member) {
        const auto it = results.find(member);
        return it == results.end() ? -1 : it->second;
    };
    if (group.kind == GroupKind::UrlTest) {
        std::string best;
        int bestDelay = -1;
        for (const auto &member : group.members) {
            const int delay = delayOf(member);
            if (delay > 0 && (bestDelay < 0 || delay < bestDelay)) {
                best = member;
                bestDelay = delay;
            }
        }
        if (best.empty())
            return; // nothing answered: no better choice than the current one
        const int current = delayOf(state.now);
        // Within the tolerance the current member stays, so close results do not flap.
        if (current > 0 && current <= bestDelay + group.toleranceMs)
            return;
        setNow(state, best);
    } else if (group.kind == GroupKind::Fallback) {
        for (const auto &member : group.members) {
            if (delayOf(member) > 0) {
                setNow(state, member);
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
    for (const auto &member : group.members) {
        const auto result = state.results.find(member);
        if (result == state.results.end() || result->second > 0)
            candidates.push_back(&member);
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
