// Running the native build of a program: the module is loaded from a fresh copy (so that its data
// starts as the program image's does), given a native_host with the machine's services, and
// started. A program that stays resident keeps its module loaded for the machine's lifetime.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vpc/impl.h"

namespace vpc {

namespace {

// The native program's memory block: its PSP, then the scratch area for buffers passed to DOS.
constexpr uint16_t SCRATCH_SIZE = 0x4000;
constexpr uint16_t NATIVE_BLOCK_PARAS = 0x10 + SCRATCH_SIZE / 16;

} // namespace

native_program::~native_program() {
    if (handle) dlclose(handle);
}

namespace {

native_program& prog(void* ctx) { return *static_cast<native_program*>(ctx); }

void svc_interrupt(void* ctx, uint8_t n, native_cpu* r) { prog(ctx).m.interrupt(n, *r); }

void svc_far_call(void* ctx, uint16_t seg, uint16_t off, native_cpu* r) {
    prog(ctx).m.far_call(seg, off, *r);
}

void svc_port_out(void* ctx, uint16_t port, uint8_t value) {
    machine::impl& p = prog(ctx).m.internals();
    if (p.tracer) p.tracer->port(true, port, value, 1, true, 0, 0);
    p.port_out(port, value);
}

uint8_t svc_port_in(void* ctx, uint16_t port) {
    machine::impl& p = prog(ctx).m.internals();
    uint8_t value = uint8_t(p.port_in(port));
    if (p.tracer) p.tracer->port(false, port, value, 1, true, 0, 0);
    return value;
}

void svc_port_out32(void* ctx, uint16_t port, uint32_t value) {
    machine::impl& p = prog(ctx).m.internals();
    if (p.tracer) p.tracer->port(true, port, value, 4, true, 0, 0);
    p.port_out(port, value, 4);
}

uint32_t svc_port_in32(void* ctx, uint16_t port) {
    machine::impl& p = prog(ctx).m.internals();
    uint32_t value = p.port_in(port, 4);
    if (p.tracer) p.tracer->port(false, port, value, 4, true, 0, 0);
    return value;
}

void svc_terminate(void*, uint8_t code, int keep, uint16_t paras) {
    throw program_exit{code, keep != 0, paras, uint8_t(keep ? 3 : 0)};
}

uint32_t svc_trap(void* ctx, void (*fn)(void* user, native_cpu* cpu), void* user) {
    native_program& p = prog(ctx);
    machine::impl& mi = p.m.internals();
    uint32_t at = p.m.add_trap([fn, user](regs& r) { fn(user, &r); });
    mi.stubs.back().owner = &p;
    return at;
}

// A private copy of the module file, so that each load gets its own data.
void* load_copy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure("cannot read the native program " + path);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vpc-module-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) throw failure("cannot make a temporary copy of " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    void* h = written ? dlopen(name.data(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    std::string why = written ? (h ? "" : dlerror()) : "write failed";
    ::unlink(name.data());
    if (!h) throw failure("cannot load the native program " + path + ": " + why);
    return h;
}

} // namespace

int machine::exec_native(const std::string& module_path, const std::string& dos_path,
                         const std::string& tail) {
    impl& p = *p_;
    if (p.program_running) throw failure("a program is already running");
    auto np = std::make_unique<native_program>(native_program{*this});
    np->handle = load_copy(module_path);
    auto start = reinterpret_cast<void (*)(const native_host*)>(dlsym(np->handle, "native_program_start"));
    if (!start) throw failure("the native program " + module_path + " has no native_program_start");

    // All of the largest free block, as the program's .COM file would get it.
    dos_kernel::loaded proc{};
    if (p.dos->new_process(dos_path, tail, NATIVE_BLOCK_PARAS, 0xFFFF, 0, proc))
        throw failure("not enough memory to load " + dos_path);
    native_host& h = np->host;
    h.ctx = np.get();
    h.mem = p.mem;
    h.psp = proc.psp;
    h.scratch_seg = uint16_t(proc.psp + 0x10);
    h.scratch_size = SCRATCH_SIZE;
    h.interrupt = svc_interrupt;
    h.far_call = svc_far_call;
    h.port_out = svc_port_out;
    h.port_in = svc_port_in;
    h.port_out32 = svc_port_out32;
    h.port_in32 = svc_port_in32;
    h.terminate = svc_terminate;
    h.trap = svc_trap;

    program_exit how{0, false, 0, 0};
    struct running {
        impl& p;
        ~running() { p.program_running = false; }
    } guard{p};
    p.program_running = true;
    p.start_budget();
    try {
        start(&h);
    } catch (const program_exit& e) {
        how = e;
    } catch (...) {
        for (stub& s : p.stubs)
            if (s.owner == np.get()) s.kind = stub::DEAD;
        p.dos->end_process(proc.psp, how, false);
        throw;
    }
    if (how.resident) {
        // The scratch area stays with the program.
        how.paras = std::max(how.paras, NATIVE_BLOCK_PARAS);
        p.natives.push_back(std::move(np));
    } else {
        for (stub& s : p.stubs)
            if (s.owner == np.get()) s.kind = stub::DEAD;
    }
    p.dos->end_process(proc.psp, how);
    return how.code;
}

} // namespace vpc
