// The shared window as a test's host sees it: the request posted, and a reply written back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace files_test {

// One request as the host saw it in the window.
struct request {
    uint32_t code = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    std::vector<uint8_t> payload;
    std::string path() const;                    // the payload up to its first NUL
    std::string path2() const;                   // the text after the first NUL (rename)
};

// What a scripted host answers: code 0 for success, else the DOS error in p1.
struct reply {
    uint32_t code = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    std::vector<uint8_t> payload;
    bool answered = true;                        // false: the host never answers
    static reply ok(uint32_t p1 = 0) { return reply{0, p1, 0, {}, true}; }
    static reply error(uint16_t dos_error) { return reply{1, dos_error, 0, {}, true}; }
    static reply none() { return reply{0, 0, 0, {}, false}; }
};

// Reads the request posted in the window; writes a reply into it as a host does.
request read_request(const uint8_t* window);
void write_reply(uint8_t* window, const reply& r);

}  // namespace files_test
