// DOS's memory arena: a chain of memory control blocks from FIRST_MCB to the top of conventional
// memory, and INT 21h 48h (allocate), 49h (free), 4Ah (resize) and 58h (allocation strategy).
// As DOS does, a free only marks the block free; free neighbours are joined by the next
// allocation or resize that walks over them.
#include <algorithm>

#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

bool is_mcb(machine& m, uint16_t mcb) {
    uint8_t sig = m.rd8(mcb, MCB_SIG);
    return sig == MCB_MORE || sig == MCB_LAST;
}

uint16_t owner_of(machine& m, uint16_t mcb) { return m.rd16(mcb, MCB_OWNER); }
uint16_t size_of(machine& m, uint16_t mcb) { return m.rd16(mcb, MCB_SIZE); }
bool last(machine& m, uint16_t mcb) { return m.rd8(mcb, MCB_SIG) == MCB_LAST; }
uint16_t next_of(machine& m, uint16_t mcb) { return uint16_t(mcb + size_of(m, mcb) + 1); }

void set_mcb(machine& m, uint16_t mcb, uint8_t sig, uint16_t owner, uint16_t paras) {
    m.wr8(mcb, MCB_SIG, sig);
    m.wr16(mcb, MCB_OWNER, owner);
    m.wr16(mcb, MCB_SIZE, paras);
}

// Joins each run of free blocks into one; false when the chain is broken.
bool join_free(machine& m) {
    for (uint16_t mcb = FIRST_MCB;;) {
        if (!is_mcb(m, mcb) || uint32_t(mcb) + size_of(m, mcb) + 1 > MEMORY_TOP_SEG) return false;
        if (last(m, mcb)) return true;
        uint16_t next = next_of(m, mcb);
        if (!is_mcb(m, next)) return false;
        if (owner_of(m, mcb) == 0 && owner_of(m, next) == 0) {
            set_mcb(m, mcb, m.rd8(next, MCB_SIG), 0, uint16_t(size_of(m, mcb) + size_of(m, next) + 1));
            continue;
        }
        mcb = next;
    }
}

// Splits `paras` off the front of the block at mcb, the rest a free block behind it.
void split(machine& m, uint16_t mcb, uint16_t paras) {
    uint16_t size = size_of(m, mcb);
    if (size <= paras) return;
    uint8_t sig = m.rd8(mcb, MCB_SIG);
    set_mcb(m, uint16_t(mcb + paras + 1), sig, 0, uint16_t(size - paras - 1));
    m.wr8(mcb, MCB_SIG, MCB_MORE);
    m.wr16(mcb, MCB_SIZE, paras);
}

} // namespace

void arena_reset(machine& m) {
    set_mcb(m, FIRST_MCB, MCB_LAST, 0, uint16_t(MEMORY_TOP_SEG - FIRST_MCB - 1));
    m.wr8(DOS_SEG, DOS_ALLOC_STRATEGY, 0);
}

std::vector<arena_block> arena_blocks(machine& m) {
    std::vector<arena_block> out;
    for (uint16_t mcb = FIRST_MCB; is_mcb(m, mcb) && out.size() < 0x10000; mcb = next_of(m, mcb)) {
        out.push_back({mcb, owner_of(m, mcb), size_of(m, mcb), last(m, mcb)});
        if (last(m, mcb) || uint32_t(mcb) + size_of(m, mcb) + 1 >= MEMORY_TOP_SEG) break;
    }
    return out;
}

uint16_t arena_largest(machine& m) {
    if (!join_free(m)) return 0xFFFF;
    uint16_t best = 0;
    for (const arena_block& b : arena_blocks(m))
        if (b.owner == 0) best = std::max(best, b.paras);
    return best;
}

uint16_t arena_alloc(machine& m, uint16_t paras, uint16_t owner, uint16_t& seg) {
    if (!join_free(m)) return ERR_ARENA_TRASHED;
    uint8_t strategy = m.rd8(DOS_SEG, DOS_ALLOC_STRATEGY);
    uint16_t chosen = 0, largest = 0;
    for (const arena_block& b : arena_blocks(m)) {
        if (b.owner != 0) continue;
        largest = std::max(largest, b.paras);
        if (b.paras < paras) continue;
        if (strategy == 0 ? !chosen : strategy == 1 ? !chosen || b.paras < size_of(m, chosen) : true)
            chosen = b.mcb;
    }
    if (!chosen) {
        seg = largest;
        return ERR_NO_MEMORY;
    }
    if (strategy >= 2 && size_of(m, chosen) > paras) {
        // Last fit takes the top of the block; the free rest stays below it.
        uint16_t rest = uint16_t(size_of(m, chosen) - paras - 1);
        uint8_t sig = m.rd8(chosen, MCB_SIG);
        uint16_t top = uint16_t(chosen + rest + 1);
        set_mcb(m, top, sig, owner, paras);
        set_mcb(m, chosen, MCB_MORE, 0, rest);
        seg = uint16_t(top + 1);
        return 0;
    }
    split(m, chosen, paras);
    m.wr16(chosen, MCB_OWNER, owner);
    seg = uint16_t(chosen + 1);
    return 0;
}

uint16_t arena_free(machine& m, uint16_t seg) {
    uint16_t mcb = uint16_t(seg - 1);
    if (!is_mcb(m, mcb)) return ERR_BAD_BLOCK;
    m.wr16(mcb, MCB_OWNER, 0);
    return 0;
}

uint16_t arena_resize(machine& m, uint16_t seg, uint16_t paras, uint16_t& largest) {
    uint16_t mcb = uint16_t(seg - 1);
    if (!is_mcb(m, mcb)) return ERR_BAD_BLOCK;
    // The free blocks right behind it join it first.
    while (!last(m, mcb)) {
        uint16_t next = next_of(m, mcb);
        if (!is_mcb(m, next)) return ERR_ARENA_TRASHED;
        if (owner_of(m, next) != 0) break;
        set_mcb(m, mcb, m.rd8(next, MCB_SIG), owner_of(m, mcb),
                uint16_t(size_of(m, mcb) + size_of(m, next) + 1));
    }
    if (paras > size_of(m, mcb)) {
        largest = size_of(m, mcb);
        return ERR_NO_MEMORY;
    }
    split(m, mcb, paras);
    return 0;
}

void arena_free_owned(machine& m, uint16_t owner) {
    for (const arena_block& b : arena_blocks(m))
        if (b.owner == owner) m.wr16(b.mcb, MCB_OWNER, 0);
}

uint16_t arena_first_free(machine& m) {
    for (const arena_block& b : arena_blocks(m))
        if (b.owner == 0) return uint16_t(b.mcb + 1);
    return 0;
}

void dos_memory_install(machine& m, dos_kernel& dos) {
    // 48h: BX paragraphs for the current process; AX its segment, or BX the largest free block.
    dos.set_int21(0x48, [&m, &dos](dos_call& c) {
        uint16_t seg = 0;
        uint16_t code = arena_alloc(m, c.r.bx, dos.cur_psp(), seg);
        if (code == ERR_NO_MEMORY) c.r.bx = seg;
        if (code) return c.fail(code);
        c.r.ax = seg;
        c.ok();
    });
    dos.set_int21(0x49, [&m](dos_call& c) {
        if (uint16_t code = arena_free(m, c.r.es)) return c.fail(code);
        watch_drop_freed(m.internals());
        c.ok();
    });
    dos.set_int21(0x4A, [&m](dos_call& c) {
        uint16_t largest = 0;
        uint16_t code = arena_resize(m, c.r.es, c.r.bx, largest);
        if (code == ERR_NO_MEMORY) c.r.bx = largest;
        if (code) return c.fail(code);
        c.ok();
    });
    // 5800h gets the strategy, 5801h sets it from BL: any value, 2 and above meaning last fit.
    dos.set_int21(0x58, [&m](dos_call& c) {
        switch (c.al()) {
        case 0x00: c.r.ax = m.rd8(DOS_SEG, DOS_ALLOC_STRATEGY); return c.ok();
        case 0x01: m.wr8(DOS_SEG, DOS_ALLOC_STRATEGY, uint8_t(c.r.bx)); return c.ok();
        default: return c.fail(1);
        }
    });
}

} // namespace vpc
