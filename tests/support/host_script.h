// A scripted host behind the fake PC's doorbell: it records every request the guest posts and
// answers with the replies a test queues, then with its answer function, else with a plain
// success; a reply may also be no answer at all.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "tests/support/fake_pc.h"
#include "tests/support/wire.h"

struct host_script {
    std::vector<request> log;  // every request posted, in order
    std::deque<reply> replies; // answered in order, first
    std::function<reply(const request&)> answer_with;
    std::vector<uint8_t> last_window; // the first 76 bytes as last posted

    explicit host_script(fake_pc& pc) {
        pc.on_doorbell = [this](uint8_t* w) { answer(w); };
    }
    void answer(uint8_t* w) {
        request rq = read_request(w);
        log.push_back(rq);
        last_window.assign(w, w + 76);
        reply r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        } else if (answer_with) {
            r = answer_with(rq);
        }
        write_reply(w, r);
    }
    std::vector<uint32_t> codes() const { // the request codes posted, in order
        std::vector<uint32_t> v;
        for (const request& rq : log) v.push_back(rq.code);
        return v;
    }
};
