// Groups that choose by themselves: each url-test, fallback and load-balance group tests its
// members on a timer of its own, keeps their last results and answers which member it uses.
#pragma once

#include "config.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace clash {

class Engine;
struct Target;

class AutoGroups : public std::enable_shared_from_this<AutoGroups> {
public:
    AutoGroups(Engine &engine, std::shared_ptr<const Config> config);
    AutoGroups(const AutoGroups &) = delete;
    AutoGroups &operator=(const AutoGroups &) = delete;

    // Takes over what `previous` knew of groups of the same name and type, so that a reload does
    // not send everything back to the first member until the next test.
    void inherit(const AutoGroups &previous);
    // Event loop only: the first test of every group, then each group's timer.
    void start();
    // Event loop only: no more tests; results still arriving are dropped.
    void stop();

    // The member `group` uses now. For a connection `target` is set: load-balance picks by it,
    // and the use keeps a lazy group testing. Safe from any thread.
    std::string choose(const Group &group, const Target *target);
    // What the control interface shows as the group's "now". Safe from any thread.
    std::string now(const Group &group) const;
    // A delay test of `member` outside the groups' rounds (the client's): its result is that
    // member's last test for every group holding it, which chooses again. Event loop only.
    void noteResult(const std::string &member, int delay);

private:
    static constexpr int kUntested = -2;
    struct State {
        const Group *group = nullptr;
        // Last delay of each member by its place in the group, in ms; -1 when its last test
        // failed, kUntested before any. By place, not by name: a map of names took a few hundred
        // bytes per member of a large group.
        std::vector<int> results;
        std::vector<int> roundResults; // those of the round in progress
        std::string now;
        uint64_t turn = 0; // round-robin position
        bool used = false;
        bool testing = false;
        size_t pending = 0;
        size_t nextMember = 0; // the first member of the round not yet probed
        std::unique_ptr<asio::steady_timer> timer;
    };

    void schedule(State &state);
    void runRound(State &state);
    // With m_mutex held: the places of up to `count` members of the round still to probe.
    std::vector<size_t> takeMembers(State &state, size_t count);
    void probe(const Group &group, const std::vector<size_t> &members);
    void onResult(const std::string &group, size_t member, int delay);
    // With m_mutex held: a member's answer in the round and the group's choice after it.
    void record(State &state, size_t member, int delay);
    // With m_mutex held: the choice of a url-test or fallback group by these results.
    void settle(State &state, const std::vector<int> &results, bool roundDone);
    void setNow(State &state, const std::string &member);

    Engine &m_engine;
    std::shared_ptr<const Config> m_config;
    mutable std::mutex m_mutex;
    std::map<std::string, State> m_states;
    bool m_stopped = false;
};

} // namespace clash
