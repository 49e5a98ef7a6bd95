#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "host/code_pages.h"

namespace hostfs {
struct options {
    std::string root;                 // the exported directory: the guest's "/"
    bool read_only = false;           // refuse every change with error 5
    codepage names = codepage::cp437; // the code page of the guest's names
    // Keep hidden, system and archive in the user.DOSATTRIB extended attribute; false: serve as
    // on a file system without extended attributes (dot names hidden, changes refused).
    bool dosattrib = true;
    std::function<std::size_t(std::uint8_t*, std::size_t)>
        read_input; // host file id 0; may be empty (reads give 0 bytes)
    std::function<void(const std::uint8_t*, std::size_t)>
        write_output; // host file id 1; may be empty (bytes dropped)
    std::function<void(const std::uint8_t*, std::size_t)> write_error; // host file id 2; may be empty
    std::FILE* trace = nullptr;                                        // one line per request when set
    std::string trace_tag; // written before each of those lines: which guest's session it is
};
// What a server has served since it was made.
struct server_counts {
    std::uint64_t requests = 0; // doorbells answered with a reply
    std::uint64_t hellos = 0;   // SRV_HELLO among them: sessions the guest started
};
class server {
public:
    explicit server(options opts); // throws std::runtime_error when the root cannot be opened
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    // Serves the one request posted in the window. `window` is the guest's memory at the window
    // address (offset 0 = control area); `size` bytes of it are valid (at least 4172).
    void doorbell(std::uint8_t* window, std::size_t size);
    const server_counts& counts() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};
} // namespace hostfs
